// orvane-export --check: whether a run with these settings could start, told line by line,
// without exporting anything. It reads the settings and says which file and values it used,
// asks every Tally of the settings which companies it has open (marking the configured
// ones), and reaches the destination: ClickHouse (its version, the database, the right to
// create and exchange tables, the schema file) or the dump folder (writable).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/settings/settings.h"
#include "options.h"

namespace orvane::cli {

struct CheckLine {
    bool ok = true;  // false: a run could not start because of it
    std::string text;
};

// Every check in order, each line handed to `out` as soon as it is known. Returns whether a
// run could start. `settings_file` is the file's path as shown.
bool check_run(const Options& options, const Settings& settings, const Environment& environment,
               const std::string& settings_file, Clock& clock, const std::function<void(const CheckLine&)>& out);

}  // namespace orvane::cli
