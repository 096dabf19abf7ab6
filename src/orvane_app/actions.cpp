/*
 * Carries out what a user asks of the app: listing the companies open in Tally, pairing the device
 * with a server, and running a sync. Failures it recognises are turned into AppError with text
 * meant for the user, while those it does not recognise pass on unchanged. A sync copies its
 * inputs from the settings under their lock, runs the session through AppSink, then sends the
 * report and records the outcome. Stopping rests on one cancel flag, which AppSink tests between
 * pieces of work and StopClock tests around waits; both throw Cancelled.
 */
#include "orvane_app/actions.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "orvane/run/status.h"
#include "orvane/run/tally_reads.h"
#include "orvane/settings/settings.h"
#include "orvane/tally/help.h"
#include "orvane/sinks/upload/pairing.h"
#include "orvane/tally/client.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"
#include "orvane_app/app_log.h"
#include "orvane_app/platform/system.h"

namespace orvane::app {

namespace fs = std::filesystem;

const std::string CLIENT = std::string(APP_NAME) + " " + std::string(VERSION);

namespace {

constexpr const char* NO_COMPANY_OPEN =
    "Tally is running but no company is open. Open your companies in Tally (Alt+F3 / F3) and check again.";

// What a sync needs from the record, copied under its lock at the start.
struct SyncJob {
    int port = 0;
    std::vector<std::string> companies;
    std::string server_url;
    std::string token;
};

// The Sync now's sink around the session's upload sink, as orvane-export's progress sink
// wraps its own: a stop test before each company and each table of rows (a Tally or upload
// request in progress runs to its end first), the watcher told at the start of each company,
// and the check report kept out of the lines the watcher sees.
class AppSink final : public Sink {
public:
    // Keeps references only, so the upload sink, the watch, the flag and the log must outlive this
    // object.
    AppSink(UploadSink& upload, const SyncWatch& watch, CancelFlag& cancel, Log& app_log)
        : upload_(upload), watch_(watch), cancel_(cancel), app_log_(app_log) {}

    void begin() override { upload_.begin(); }
    void begin_company(const std::string& company) override {
        check_cancel();
        // done_ counts the companies finished before this one, so the first company of a run
        // reports 0 and the third reports 2.
        if (watch_.progress) watch_.progress(SyncProgress{done_, company, static_cast<int>(upload_.companies().size())});
        upload_.begin_company(company);
    }
    void write(std::string_view table, const Rows& rows) override {
        // Tested before the rows are handed over, so after a stop no further table is passed to
        // the upload sink.
        check_cancel();
        upload_.write(table, rows);
    }
    void commit_company(const std::string& company) override {
        // The count goes up only once the upload sink has returned, so a commit that throws is not
        // counted as finished.
        upload_.commit_company(company);
        ++done_;
    }
    std::int64_t keep_company(const std::string& company) override {
        ++done_;
        return upload_.keep_company(company);
    }
    std::vector<std::string> loaded_companies() override { return upload_.loaded_companies(); }
    // The app log keeps the report where the run gives it; the watcher gets it whole.
    void check_report(const std::vector<std::string>& lines, bool passed, Log&) override {
        // The run's own Log parameter is left unused because in run_sync that log also feeds
        // watch.line, and the watcher would then get the report a second time as ordinary lines.
        log_check_report(app_log_, lines, passed);
        if (watch_.checks) watch_.checks(lines);
    }
    // No stop test here or in abort. With the flag already set, a test in abort would throw
    // Cancelled and the message would never get to the upload sink.
    void finish() override { upload_.finish(); }
    void abort(const std::string& message) override { upload_.abort(message); }

private:
    void check_cancel() const {
        // The message can stay empty: sync_failure picks its texts for Cancelled by type and marks
        // the outcome as not logged.
        if (cancel_.load()) throw Cancelled("");
    }

    UploadSink& upload_;
    const SyncWatch& watch_;
    CancelFlag& cancel_;
    Log& app_log_;
    int done_ = 0;  // companies finished in this run, committed or kept
};

}  // namespace

std::string tally_help(int port) { return tally::not_answering_help(port, "The port above is the same as in Tally."); }

std::string unexpected_error_message(const std::exception& error) {
    // The same folder that run_sync gives the exporter as log_dir; make_preferred switches it to
    // the platform's own separators for display.
    fs::path logs = (data_dir() / "logs").make_preferred();
    return "unexpected error (" + error_kind(error) + ": " + error.what() + "); details are in " +
           text::path_to_utf8(logs);
}

std::string with_thousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    std::size_t sign = digits.starts_with('-') ? 1 : 0;
    // Works from the right, so an insertion never shifts the positions still to come. For -1234567
    // (size 8, sign 1) commas go in at 5 and then at 2, giving -1,234,567. Stopping at sign + 3
    // keeps -123 from becoming -,123.
    for (std::size_t at = digits.size(); at > sign + 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// ---------------------------------------------------------------------------

void StopClock::throw_if_stopped() const {
    if (stop_.load()) throw Cancelled("stopped");
}

// Throws Cancelled if the stop came before the wait, during it or by its end, so a caller that
// gets control back may go on with its next attempt.
void StopClock::sleep(double seconds) {
    throw_if_stopped();
    // Real time is slept in slices of at most 0.1 s, so a stop is noticed about that quickly: 0.25
    // s becomes 0.1, 0.1 and 0.05. Another kind of clock gets the whole duration in a single call
    // and sees the wait exactly as it was asked for.
    if (dynamic_cast<SystemClock*>(&inner_)) {
        constexpr double STEP = 0.1;
        for (double left = seconds; left > 0; left -= STEP) {
            inner_.sleep(std::min(STEP, left));
            throw_if_stopped();
        }
        return;
    }
    inner_.sleep(seconds);
    throw_if_stopped();
}

std::vector<std::string> tally_companies(int port, int timeout, Clock& clock) {
    // Three attempts and no log, so retries go unreported.
    return tally_companies(port, TallyCheck{3, timeout, nullptr}, clock);
}

// Never returns an empty list: Tally running with no company open is reported as an AppError, just
// like a failed request.
std::vector<std::string> tally_companies(int port, const TallyCheck& check, Clock& clock) {
    std::vector<std::string> names;
    std::function<void(const TallyRetry&)> told;
    if (check.log) {
        Log* log = check.log;
        // The text goes in as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        told = [log](const TallyRetry& retry) { log->warning("%s", tally::retry_text(retry).c_str()); };
    }
    try {
        names = open_companies("http://localhost:" + std::to_string(port), check.timeout, clock, check.attempts, told);
    } catch (const TallyUnreachable&) {
        // This handler must stay ahead of the one for TallyError, its base class. No answer at all
        // calls for setup help, whereas an error Tally did send is shown in its own words.
        throw AppError(tally_help(port));
    } catch (const TallyError& e) {
        throw AppError(std::string("Tally answered with an error: ") + e.what());
    }
    if (names.empty()) throw AppError(NO_COMPANY_OPEN);
    return names;
}

// The settings change only after the server has accepted the code, so a failed attempt leaves an
// earlier pairing as it was.
std::string pair(AppSettings& settings, const std::string& code, Log& log, Clock& clock) {
    const std::string trimmed(text::trim_ascii(code));
    if (trimmed.empty()) throw AppError("enter the pairing code you were sent");
    std::string server_url;
    {
        // Held just long enough to copy the address. The request below may take long, and holding
        // the lock through it would block everyone else who needs the settings.
        std::lock_guard lock(settings.lock());
        server_url = settings.server_url;
    }
    // The token is empty because pairing is what supplies it.
    Api api(server_url, "", log, 60, clock);
    Pairing pairing;
    try {
        pairing = pair_device(api, trimmed, text::cut_chars(platform::host_name(), 100));
    } catch (const UploadRejected& e) {
        throw AppError(e.refusal());
    } catch (const UploadError&) {
        throw AppError("cannot reach the server; check the internet connection and try again");
    }
    std::lock_guard lock(settings.lock());
    settings.set_pairing(pairing.friend_name, pairing.token);
    return pairing.friend_name;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

namespace {

// What the summary says of a status.
std::string summary_text(RunStatus status) {
    switch (status) {
        case RunStatus::ok:
            return "all checks OK";
        case RunStatus::checks_failed:
            return "loaded, but some Tally checks differ (see details)";
        case RunStatus::partial:
            return "some companies could not be read and kept their last data";
        case RunStatus::failed:
        case RunStatus::cancelled:  // a run that loaded nothing is summed up by its failure instead
            return status_word(status);
    }
    return status_word(status);
}

}  // namespace

std::string summarize(RunStatus status, const UploadSink& sink) {
    std::int64_t vouchers = 0;
    // The count stays 0 when no vouchers table was written. A finished line reads like "3
    // companies, 12,450 vouchers: all checks OK".
    for (const auto& [table, count] : sink.rows())
        if (table == "vouchers") vouchers = count;
    const std::string text = summary_text(status);
    return std::to_string(sink.companies().size()) + " companies, " + with_thousands(vouchers) + " vouchers: " + text;
}

// Takes the settings lock itself, so call it without holding that lock. The new outcome is set in
// memory before the save and therefore survives a failed one.
void record(AppSettings& settings, const DateTime& started, RunStatus status, const std::string& summary) {
    std::lock_guard lock(settings.lock());
    settings.last_sync = LastSync{started, status_word(status), summary};
    try {
        settings.save();
    } catch (const std::system_error&) {
        // Ignored: the outcome stays in memory and the window shows it; the next save that
        // works writes it.
    }
}

namespace {

// A failure of the finish request after it went out (UploadSink::finish_unsettled): the server
// may have swapped the new data in (or a restart of it may roll the swap forward), and the app
// cannot tell. The next sync, a full reload, settles it either way.
std::optional<SyncFailure> unsettled_failure(const std::exception& error) {
    const std::string unsettled = " The server may or may not have taken the new data; the next sync will settle it.";
    const std::string summary = "not known whether the server took the new data";
    // A stop is no fault, so the first field (logged) is false and run_sync writes no error line
    // for it.
    if (dynamic_cast<const Cancelled*>(&error))
        return SyncFailure{false, RunStatus::cancelled, "stopped; " + summary,
                           "sync stopped while the server was taking the new data." + unsettled};
    const std::string lost = "the server's answer to taking the new data was lost; asked again, ";
    if (auto* rejected = dynamic_cast<const UploadRejected*>(&error))
        return SyncFailure{true, RunStatus::failed, summary, lost + "it said: " + rejected->refusal() + "." + unsettled};
    if (auto* upload = dynamic_cast<const UploadError*>(&error)) {
        if (upload->unreachable())
            return SyncFailure{true, RunStatus::failed, summary,
                               "lost the connection to the server while it was taking the new data and could not get "
                               "it back within 5 minutes." + unsettled};
        return SyncFailure{true, RunStatus::failed, summary,
                           "the server had a problem while it was taking the new data." + unsettled};
    }
    // For other kinds of error, sync_failure goes on to its ordinary tests.
    return std::nullopt;
}

}  // namespace

// UploadRejected is tested before the UploadError it is a kind of.
std::optional<SyncFailure> sync_failure(const std::exception& error, int port, bool reached_server,
                                        bool finish_unsettled) {
    // Must come first: the texts below say that the server's data is unchanged, which cannot be
    // promised once the finish request is unsettled.
    if (finish_unsettled) {
        if (auto outcome = unsettled_failure(error)) return outcome;
    }
    const std::string what = error.what();
    const std::string unchanged = "The data on the server is unchanged.";
    if (dynamic_cast<const Cancelled*>(&error))
        return SyncFailure{false, RunStatus::cancelled, "stopped; the data on the server is unchanged",
                       "sync stopped. " + unchanged};
    if (auto* rejected = dynamic_cast<const UploadRejected*>(&error)) {
        std::string text = rejected->refusal();
        // The server's refusal serves both as the stored summary and as the message shown.
        return SyncFailure{false, RunStatus::failed, text, text};
    }
    if (auto* upload = dynamic_cast<const UploadError*>(&error)) {
        // reached_server separates a server that was never reached from a connection lost midway.
        // The stored summary is the same for both; only the advice to the user differs.
        if (upload->unreachable() && !reached_server)
            return SyncFailure{true, RunStatus::failed, "server not reachable",
                           "could not reach the server (tried for 5 minutes). Check the internet connection and "
                           "try again later; the data on the server is unchanged."};
        if (upload->unreachable())
            return SyncFailure{true, RunStatus::failed, "server not reachable",
                           "lost the connection to the server and could not get it back within 5 minutes. "
                           "The data on the server is unchanged; try again later."};
        return SyncFailure{true, RunStatus::failed, "server error",
                       "the server had a problem and could not finish the sync. The data on the server is "
                       "unchanged; try again later, and tell the person who sent you the app if it keeps happening."};
    }
    if (dynamic_cast<const TallyError*>(&error)) {
        std::string hint = dynamic_cast<const TallyUnreachable*>(&error) ? tally_help(port) : what;
        return SyncFailure{true, RunStatus::failed, "Tally stopped answering",
                       "Tally stopped answering during the sync. " + unchanged + "\n\n" + hint};
    }
    if (dynamic_cast<const SyncError*>(&error)) {
        // Only the stored summary is cut to 200 characters; the message for the user keeps the
        // full text.
        std::string summary = text::cut_chars(what, 200);
        if (dynamic_cast<const NothingExported*>(&error))
            return SyncFailure{true, RunStatus::failed, summary,
                           "none of the selected companies could be read from Tally. " + unchanged + "\n\n" +
                               tally_help(port) + "\n  4. The selected companies are open in Tally."};
        return SyncFailure{true, RunStatus::failed, summary, "the sync stopped: " + what + ". " + unchanged};
    }
    // Nothing here fits the error, so run_sync rethrows it as it came and records no outcome.
    return std::nullopt;
}

std::optional<SyncFailure> report_failure(const std::exception& error, RunStatus status, const std::string& summary) {
    const std::string lost = "the data was loaded and is live on the server, but the sync report did not reach it";
    const std::string no_need = " You do not need to sync again.";
    const std::string recorded = summary + " (the report did not reach the server)";
    // The status handed in is kept instead of becoming failed, because the data is already live; a
    // run with all checks OK stays ok, and only its summary gains the note about the report.
    if (auto* rejected = dynamic_cast<const UploadRejected*>(&error))
        return SyncFailure{false, status, recorded, lost + ": " + rejected->refusal() + "." + no_need};
    if (auto* upload = dynamic_cast<const UploadError*>(&error)) {
        std::string reason = upload->unreachable() ? "the connection to the server was lost" : "the server had a problem";
        return SyncFailure{true, status, recorded, lost + ": " + reason + "." + no_need};
    }
    return std::nullopt;
}

SyncResult run_sync(AppSettings& settings, Log& log, const SyncWatch& watch, CancelFlag& cancel, Clock& clock) {
    SyncJob job;
    {
        std::lock_guard lock(settings.lock());
        // Thrown before anything has started, so the previous last_sync stays in place.
        if (settings.companies.empty()) throw AppError("select at least one company");
        job.token = settings.device_token();
        job.port = settings.tally_port;
        job.companies = settings.companies;
        job.server_url = settings.server_url;
    }

    const Settings exporter = settings::make({
        .tally_url = "http://localhost:" + std::to_string(job.port),
        .companies = job.companies,
        .log_dir = data_dir() / "logs",
        .log_name = "orvane",
        .views = false,
    });
    // The sync's own lines: to the app log and to the watcher. The check report goes to the
    // app log alone (AppSink), since the watcher hears of it as such.
    Log sync_log;
    sync_log.attach([&log](LogLevel level, const std::string& text) { log.write(level, text); });
    if (watch.line) sync_log.attach(CallbackHandler(watch.line));
    // Every retry wait of the run, Tally's and the server's, ends at Stop.
    StopClock waits(clock, cancel);
    Api api(job.server_url, job.token, sync_log, REQUEST_TIMEOUT, waits);
    SyncSession session(exporter, api, CLIENT, sync_log, {}, waits);
    AppSink sink(session.upload(), watch, cancel, log);
    // Taken before the run, so the record carries the time the sync began, whether it succeeds or
    // fails.
    const DateTime started = clock.now_local();

    // Ends by throwing, so nothing after a call to it runs. The log gets the error's own text,
    // while the caller gets the message written for the user.
    auto fail = [&](const SyncFailure& outcome, const std::exception& error) {
        if (outcome.logged) sync_log.error("%s", error.what());
        record(settings, started, outcome.status, outcome.summary);
        throw AppError(outcome.message);
    };

    SyncResult result;
    try {
        result = session.run(&sink);
    } catch (const std::exception& error) {
        // Both server questions are asked after the failure, when the api and the upload sink know
        // how far the run came.
        if (auto outcome = sync_failure(error, job.port, api.may_have_reached(), session.upload().finish_unsettled()))
            fail(*outcome, error);
        throw;
    }
    const std::string summary = summarize(result.status, session.upload());
    try {
        // Kept apart from the run's try block because the outcome of the load is settled by now: a
        // failure here must go through report_failure, not through texts saying the data is
        // unchanged.
        session.report(result);
    } catch (const std::exception& error) {
        if (auto outcome = report_failure(error, result.status, summary)) fail(*outcome, error);
        throw;
    }
    // Reached only when the report went through; the failures handled above were recorded by fail.
    record(settings, started, result.status, summary);
    return result;
}

}  // namespace orvane::app
