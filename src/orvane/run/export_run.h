// The export run: reads every selected company's books from Tally and hands them, table by
// table, to a sink that loads them as a full reload. A company that cannot be read keeps its
// data of the last successful run; a run in which no company could be read changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/sinks/sink.h"
#include "orvane/values/date.h"
#include "orvane/values/errors.h"

namespace orvane {

class Settings;

struct RunResult {
    // The check report, every line beginning with its company's name and ": ".
    std::vector<std::string> lines;
    // True when every company was exported and all its checks passed.
    bool ok = true;
    // Companies whose export failed and which kept their data of the last run, in run order.
    std::vector<std::string> kept;
    // Companies read incrementally, their unchanged rows carried over (TALLY_MODE=incremental),
    // in run order; the others of the run were read in full.
    std::vector<std::string> incremental;
    // Bytes read from Tally by the run, and what full reloads of the exported companies read
    // (measured now for those read in full, at their last full reload for the others);
    // nothing when that is not known for every one of them.
    std::int64_t tally_bytes = 0;
    std::optional<std::int64_t> full_reload_bytes;
};

// The companies of a run, in the settings' order and each once (a second export into the same
// full reload would load its rows twice): every configured company, or those of `only`.
// Throws SyncError "TALLY_COMPANY is not set in the settings file" when the settings list no
// company, and "not in TALLY_COMPANY: {names joined by "; "}" when `only` names companies they
// do not list. A caller that knows the settings file's name gives it in `settings_file`, and
// the messages name it ("... settings file {file}", "... (settings file {file})").
std::vector<std::string> run_companies(const Settings& settings, const std::vector<std::string>& only,
                                       const std::string& settings_file = "");

// `from_date` overrides the settings' first date; `to_date` is the last date (today when
// absent); a non-empty `only` limits the run to those configured companies. Retry waits and
// times go through `clock`. Throws run_companies' SyncError before anything reaches the sink
// when the settings list no company or `only` names one they do not list, and NothingExported (a
// SyncError) "no company could be exported; nothing swapped in" when every company failed. Any failure other than
// a TallyError or SyncError of one company leaves at once; the caller aborts the sink.
RunResult run_export(const Settings& settings, Sink& sink, Log& log, std::optional<Date> from_date = std::nullopt,
                     std::optional<Date> to_date = std::nullopt, const std::vector<std::string>& only = {},
                     Clock& clock = system_clock());

}  // namespace orvane
