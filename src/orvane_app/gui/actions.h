// The app actions the window runs on its worker thread. The window holds them as plain
// functions so that it stays a thin client of the app core: core_actions() gives the real
// ones, and tests may hand in the same operations with a fake clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/sync/session.h"
#include "orvane_app/actions.h"
#include "orvane_app/settings.h"

namespace orvane::app::gui {

struct Actions {
    // The companies open in Tally at the port, in Tally's order; AppError for the user.
    // `quick`: the quiet check at start-up, one short attempt. Retries are told to `log`;
    // `cancel` (Stop) ends a wait for one with Cancelled.
    std::function<std::vector<std::string>(int port, bool quick, Log& log, CancelFlag& cancel)> tally_companies;
    // Trades the code for a device token and stores the pairing in the record (under its
    // lock); gives the friend's name. Saves nothing. Retries and stop as for the check.
    std::function<std::string(AppSettings& settings, const std::string& code, Log& log, CancelFlag& cancel)> pair;
    // One Sync now of the record's companies, watched by the window and stopped by `cancel`;
    // records the outcome in last_sync.
    std::function<SyncResult(AppSettings& settings, Log& log, const SyncWatch& watch, CancelFlag& cancel)> run_sync;
};

// The app core's actions; their retry waits go to `clock`.
Actions core_actions(Clock& clock = system_clock());

}  // namespace orvane::app::gui
