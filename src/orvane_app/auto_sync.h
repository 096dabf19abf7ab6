// When the window's automatic sync is next due. The window plans anew whenever something that
// decides it changes (the option, the hours, the end of a sync, a new pairing) and starts a
// sync at the first poll at or after that time; the plan itself is plain arithmetic on local
// times, so that it is tested without a window or a wait.
#pragma once

#include <optional>

#include "orvane/values/date.h"
#include "orvane_app/settings.h"

namespace orvane::app {

// A failed sync (Tally closed, the line down) is tried again sooner than the next regular
// one: the data on the server is old until one works.
inline constexpr int AUTO_SYNC_RETRY_SECONDS = 30 * 60;
// Nothing starts by itself in the first minute after the window opens, the option is turned
// on or the PC is paired: the bookkeeper sees what is coming (and may turn it off) first.
inline constexpr int AUTO_SYNC_SETTLE_SECONDS = 60;
// A sync that took longer than the interval is not followed at once by the next one.
inline constexpr int AUTO_SYNC_GAP_SECONDS = 5 * 60;

struct AutoSyncPlan {
    int hours = AUTO_SYNC_HOURS_DEFAULT;
    std::optional<LastSync> last_sync;  // the record's, whoever ran it (the window or --sync)
    std::optional<DateTime> last_ended;  // when the latest sync of this window ended
    DateTime settled;                    // nothing before this
    DateTime now;
};

// The local time at which the next automatic sync is due: the interval after the last sync
// started (AUTO_SYNC_RETRY_SECONDS after a failed one; at once when there was none), never
// later than an interval from now (a last sync "in the future" after the PC's clock was put
// back), never before `settled`, and never within AUTO_SYNC_GAP_SECONDS of the end of the
// window's latest sync.
DateTime next_auto_sync(const AutoSyncPlan& plan);

}  // namespace orvane::app
