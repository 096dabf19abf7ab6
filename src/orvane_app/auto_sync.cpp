/*
 * Derives a time from the last sync, caps it, then raises it to two lower bounds, which win over
 * the cap.
 */
#include "orvane_app/auto_sync.h"

#include <algorithm>

#include "orvane/run/status.h"

namespace orvane::app {

DateTime next_auto_sync(const AutoSyncPlan& plan) {
    const std::int64_t now = plan.now.seconds();
    std::int64_t due = now;
    if (plan.last_sync) {
        // An unknown word compares unequal and gets the regular interval.
        const bool failed = status_of_word(plan.last_sync->status) == RunStatus::failed;
        const std::int64_t interval = failed ? AUTO_SYNC_RETRY_SECONDS : std::int64_t{plan.hours} * 3600;
        // With 4 hours, a last sync at 14:00 and the clock put back to 09:00, 18:00 is capped to
        // 13:00.
        due = std::min(plan.last_sync->at.seconds() + interval, now + interval);
    }
    due = std::max(due, plan.settled.seconds());
    if (plan.last_ended) due = std::max(due, plan.last_ended->seconds() + AUTO_SYNC_GAP_SECONDS);
    return DateTime::from_seconds(due);
}

}  // namespace orvane::app
