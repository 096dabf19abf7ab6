// One sync session: the export run into an UploadSink, then its report.
#pragma once

#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/run/status.h"
#include "orvane/sinks/upload/api.h"

namespace orvane {

class Settings;

// One sync: the export run of the settings' companies (or of `only`) into an UploadSink,
// then the report. A failed run is aborted on the server and its error rethrown unchanged.

struct SyncResult {
    RunStatus status = RunStatus::ok;  // ok, checks_failed or partial
    std::vector<std::string> lines;    // the check lines
};

SyncResult sync(const Settings& settings, Api& api, const std::string& client, Log& log,
                const std::vector<std::string>& only = {}, Clock& clock = system_clock());

}  // namespace orvane
