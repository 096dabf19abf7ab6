/*
 * Drives the export run into the upload sink and then tells the server how it ended.
 * SyncSession::run either returns a result or tries to abort the session and throws, so sync
 * reaches report and the totals line only after a run that finished. When a wrapping sink is
 * given, the run and its abort go through it, while report still talks to the session's own sink.
 */
#include "orvane/sync/session.h"

#include <stdexcept>

#include "orvane/run/export_run.h"
#include "orvane/settings/settings.h"
#include "orvane/sync/error_kind.h"
#include "orvane/text/join.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

// Messages of abort and report stay within what the server keeps of them.
constexpr std::size_t MESSAGE_CHARS = 1000;

}  // namespace

// sink_ is declared after only_ and so built after it; its company list reads the member, because
// the parameter has been moved from by then.
SyncSession::SyncSession(const Settings& settings, Api& api, std::string client, Log& log,
                         std::vector<std::string> only, Clock& clock)
    : settings_(settings),
      log_(log),
      only_(std::move(only)),
      clock_(clock),
      sink_(api, only_.empty() ? settings.companies() : only_, std::move(client), log) {}

SyncResult SyncSession::run(Sink* through) {
    Sink& sink = through ? *through : sink_;
    RunResult result;
    try {
        result = run_export(settings_, sink, log_, std::nullopt, std::nullopt, only_, clock_);
    } catch (const std::exception& error) {
        try {
            sink.abort(error_kind(error) + ": " + error.what());
        } catch (const std::exception& abort_error) {
            // The run's own failure is what the caller needs to hear of; the server drops an
            // unfinished session anyway.
            log_.warning("the server was not told that the sync stopped: %s", abort_error.what());
        }
        // The inner handler has ended by now, so this rethrows the run's error with its own type.
        throw;
    }
    return SyncResult{run_status(result.ok, result.kept), std::move(result.lines), std::move(result.kept)};
}

void SyncSession::report(const SyncResult& result) {
    std::string message;
    if (!result.kept.empty())
        message = text::cut_chars("kept from the last run: " + text::join(result.kept, "; "), MESSAGE_CHARS);
    sink_.report(status_word(result.status), text::join(result.lines, "\n"), message);
}

SyncResult sync(const Settings& settings, Api& api, const std::string& client, Log& log,
                const std::vector<std::string>& only, Clock& clock) {
    SyncSession session(settings, api, client, log, only, clock);
    SyncResult result = session.run();
    session.report(result);
    std::string totals;
    // Rows are added at commit: a company committed with 10 rows of a table and another one kept
    // give 10.
    for (const auto& [table, n] : session.upload().rows()) {
        if (!totals.empty()) totals += ", ";
        totals += table + " " + std::to_string(n);
    }
    log.info("sync finished (%s): %s", status_word(result.status), totals.c_str());
    return result;
}

}  // namespace orvane
