// What the app does besides drawing its window: the Tally check, pairing, and one Sync now
// through the core's sync session, with progress and a stop test. Every failure meant for
// the user leaves as an AppError whose message is shown word for word. All of these run on
// the window's one worker thread and take the settings record's lock only for the moment
// they read or change it, never across a request.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/run/status.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "orvane/sync/error_kind.h"
#include "orvane/sync/session.h"
#include "orvane_app/settings.h"

namespace orvane::app {

// The client text announced when an upload session starts: "Orvane 1.0.0".
extern const std::string CLIENT;

// The help shown when Tally does not answer on the port: the core's steps (tally/help.h),
// the last one "The port above is the same as in Tally.".
std::string tally_help(int port);

// The stop flag of the worker's action (a check, a pairing, a sync): set on the window thread
// (by Stop or by closing the window), cleared as each action starts, tested on the worker.
using CancelFlag = std::atomic<bool>;

// A clock whose waits end early once `stop` is set, with Cancelled: Stop then ends a request
// that waits to be tried again instead of sitting out its retries. The system clock's sleep
// cannot be woken, so its waits are made here in steps of a tenth of a second; any other
// clock (a test's) is asked for the whole wait, as the request would have asked it.
class StopClock final : public Clock {
public:
    StopClock(Clock& inner, const CancelFlag& stop) : inner_(inner), stop_(stop) {}
    double monotonic() override { return inner_.monotonic(); }
    DateTime now_local() override { return inner_.now_local(); }
    void sleep(double seconds) override;

private:
    void throw_if_stopped() const;

    Clock& inner_;
    const CancelFlag& stop_;
};

// How hard a Tally check tries: the Tally client's attempts and seconds of waiting for an
// answer, and the log that hears of every retry as a WARNING (none: not told).
struct TallyCheck {
    int attempts = 3;
    int timeout = 30;
    Log* log = nullptr;
};
// The window's quiet check at start-up: one attempt that gives up within two seconds, so
// that a closed Tally never keeps the window busy.
inline constexpr TallyCheck QUICK_CHECK{1, 2, nullptr};

// Where a running sync is: `done` companies finished out of the `count` of the run, now
// at `company`.
struct SyncProgress {
    int done = 0;
    std::string company;
    int count = 0;
};

// Whoever watches a running Sync now (the window). Each part is called on the worker thread
// and may be left empty.
struct SyncWatch {
    // At the start of each company.
    std::function<void(const SyncProgress& progress)> progress;
    // Each line of the sync's log, with its level's name ("INFO", "WARNING", "ERROR"); the
    // check lines come as `checks` instead. What it throws is swallowed.
    std::function<void(const std::string& level, const std::string& text)> line;
    // The check report, once, after the last company and before the new data goes live.
    std::function<void(const std::vector<std::string>& lines)> checks;
};

// What the window shows for an error that is not an AppError: "unexpected error (", its kind,
// ": ", its message, "); details are in " and the path of the "logs" folder in the data
// folder as the system writes paths.
std::string unexpected_error_message(const std::exception& error);

// The names of the companies open in the Tally at this port, in Tally's order. AppError with
// tally_help(port) when Tally does not answer, "Tally answered with an error: ..." for another Tally
// error, and the "no company is open" message when the list is empty.
std::vector<std::string> tally_companies(int port, int timeout = 30, Clock& clock = system_clock());
std::vector<std::string> tally_companies(int port, const TallyCheck& check, Clock& clock = system_clock());

// Trades the pairing code for a device token, stores the pairing in the record (under its
// lock; nothing is saved) and gives the friend's name. The request's retries are told to
// `log` as warnings; a Cancelled from the clock (Stop) goes on unchanged.
std::string pair(AppSettings& settings, const std::string& code, Log& log, Clock& clock = system_clock());

// One Sync now of the record's companies, through the core's sync session with a stop test
// before each company and each table of rows, and in every retry wait: its status, check
// lines and kept companies.
// Its lines go to `log` and to the watcher. Records the outcome in the record's last_sync
// (and saves it) for every run that got past its first checks; fails with an AppError for
// every expected failure.
SyncResult run_sync(AppSettings& settings, Log& log, const SyncWatch& watch, CancelFlag& cancel,
                    Clock& clock = system_clock());

// How a failed sync is told: whether the error's message goes to the log as an ERROR line,
// the status and summary recorded in last_sync, and the message for the user.
struct SyncFailure {
    bool logged = false;
    RunStatus status = RunStatus::failed;
    std::string summary;
    std::string message;
};

// The failure table of a run (its errors up to and including finish), first matching row
// first; nothing for an error outside the table, which goes on unchanged. `reached_server`:
// whether any request of the run may have reached the server (a server that was never
// reached is told as such, not as a connection lost). `finish_unsettled`: the session's finish
// went out and failed otherwise than by a refusal of its first attempt
// (UploadSink::finish_unsettled), so the server may or may not have taken the new data;
// nothing is then said to be unchanged.
std::optional<SyncFailure> sync_failure(const std::exception& error, int port, bool reached_server = true,
                                        bool finish_unsettled = false);

// A failure of the report alone. The report is sent after finish, when the new data is live
// on the server already, so it is told as that and recorded with the run's own status word
// and summary; nothing for an error that is no upload error.
std::optional<SyncFailure> report_failure(const std::exception& error, RunStatus status, const std::string& summary);

// The one-line summary of a sync that loaded its data: "3 companies, 12,345 vouchers: all
// checks OK" and the like, from the companies and the committed rows of its upload sink.
std::string summarize(RunStatus status, const UploadSink& sink);

// Stores last_sync (the status as its word) and saves the record under its lock; a failed
// save is ignored (the new last_sync stays in memory).
void record(AppSettings& settings, const DateTime& started, RunStatus status, const std::string& summary);

// A whole number with a comma between groups of three digits: 1234567 -> "1,234,567".
std::string with_thousands(std::int64_t value);

}  // namespace orvane::app
