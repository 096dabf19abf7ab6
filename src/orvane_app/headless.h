// orvane-app --sync: the window's Sync now without a window, for a scheduled task (Windows'
// Task Scheduler, cron). Same settings.json, companies, pairing, app log and last_sync record
// as the window; one line per outcome on standard output; exit codes as orvane-export's.
#pragma once

#include <ostream>

#include "orvane/platform/clock.h"

namespace orvane::app {

// Exit codes, as orvane-export's: 0 ok, 3 checks differ, 4 partly loaded, 1 failed (the
// window being open included: nothing ran), 2 a setting missing (not paired, no company).
int sync_without_window(std::ostream& out, Clock& clock = system_clock());

}  // namespace orvane::app
