#include "orvane_app/headless.h"

#include <algorithm>
#include <exception>
#include <string>

#include "orvane/run/status.h"
#include "orvane_app/actions.h"
#include "orvane_app/app_log.h"
#include "orvane_app/platform/single_instance.h"
#include "orvane_app/settings.h"

namespace orvane::app {

namespace {

constexpr int EXIT_OK = 0, EXIT_FAILED = 1, EXIT_SETTINGS = 2, EXIT_CHECKS_FAILED = 3, EXIT_PARTIAL = 4;

int exit_code(RunStatus status) {
    switch (status) {
        case RunStatus::ok: return EXIT_OK;
        case RunStatus::checks_failed: return EXIT_CHECKS_FAILED;
        case RunStatus::partial: return EXIT_PARTIAL;
        case RunStatus::failed:
        case RunStatus::cancelled: return EXIT_FAILED;
    }
    return EXIT_FAILED;
}

// A message of several lines (the Tally help) as the one line of its outcome.
std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r') c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        line += c;
    }
    return line;
}

}  // namespace

int sync_without_window(std::ostream& out, Clock& clock) {
    // The window open on this PC holds the lock. This run does not ask it to sync: a
    // scheduled task needs its own outcome and exit code, which a window's sync would not
    // give back, and a window left open syncs when the bookkeeper presses Sync now. So it
    // says so and ends, and the task's history shows why nothing ran.
    if (platform::already_running()) {
        out << "not synced: Orvane is open on this PC; sync from its window (Sync now), or close it for the "
               "scheduled sync to run\n";
        return EXIT_FAILED;
    }
    AppSettings settings = AppSettings::load();
    Log& log = setup_log();
    if (const std::string problem = settings.unreadable(); !problem.empty()) {
        log.warning("%s", problem.c_str());
        out << "warning: " << problem << "\n";
        try {
            settings.save();
        } catch (const std::exception&) {
            // The sync goes on with what was read; the next save tries again.
        }
    }
    if (!settings.paired()) {
        out << "not synced: " << NOT_PAIRED << " (open Orvane)\n";
        return EXIT_SETTINGS;
    }
    if (settings.companies.empty()) {
        out << "not synced: no company is selected: open Orvane, click Check Tally and tick the companies\n";
        return EXIT_SETTINGS;
    }
    log.info("sync without a window (orvane-app --sync)");
    CancelFlag cancel{false};
    try {
        SyncResult result = run_sync(settings, log, SyncWatch{}, cancel, clock);
        for (const std::string& company : settings.companies) {
            bool kept = std::find(result.kept.begin(), result.kept.end(), company) != result.kept.end();
            out << company << (kept ? ": not read; it keeps its data of the last sync\n" : ": loaded\n");
        }
        std::string summary = settings.last_sync ? settings.last_sync->summary : std::string();
        out << status_word(result.status) << ": " << summary << "\n";
        return exit_code(result.status);
    } catch (const AppError& error) {
        out << "failed: " << one_line(error.what()) << "\n";
    } catch (const std::exception& error) {
        log.error("sync\n%s: %s", error_kind(error).c_str(), error.what());
        out << "failed: " << one_line(unexpected_error_message(error)) << "\n";
    }
    return EXIT_FAILED;
}

}  // namespace orvane::app
