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

// What became of one company of the destination in a run.
struct CompanyOutcome {
    std::string company;
    // "exported"; "kept" (it could not be read and kept its data of the last run); "not in
    // this run" (left out by `only`, its data carried over); "removed" (no longer in the
    // settings, its data dropped by this full reload).
    std::string outcome;
    std::string message;        // why it was kept; empty otherwise
    std::int64_t vouchers = 0;  // exported (read, or read and carried over), kept, carried over or removed
};

// What a caller chooses of a run besides its settings.
struct RunOptions {
    // Overrides the settings' first date.
    std::optional<Date> from_date;
    // The last date; today when absent.
    std::optional<Date> to_date;
    // Not empty: the run is limited to these configured companies.
    std::vector<std::string> only;
    // A company whose last run left vouchers may now get none. Without it such a company is
    // refused (it keeps its data of the last run): a period without vouchers is far more
    // often a typing slip than a wish to empty the books.
    bool allow_empty = false;
};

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
    // Every company of the run in its order, then those of the destination outside it.
    std::vector<CompanyOutcome> companies;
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
// The same with every choice of RunOptions.
RunResult run_export(const Settings& settings, Sink& sink, Log& log, const RunOptions& options,
                     Clock& clock = system_clock());

// The log's line for a month of vouchers: "{company} {YYYY-MM}: {n} vouchers, {n} ledger
// lines, {n} item lines{statistics} ({MB} MB from Tally, waited for Tally {s}s, total {s}s,
// peak memory {n} MB)".
std::string month_line(const MonthRead& month);

}  // namespace orvane
