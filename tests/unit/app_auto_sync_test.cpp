// When the window's automatic sync is next due, from the record and what the window has run.
#include <gtest/gtest.h>

#include "orvane_app/auto_sync.h"

using namespace orvane;
using namespace orvane::app;

namespace {

// A fixed clock, so that the due times do not depend on when the tests run.
const DateTime NOW{Date{2026, 12, 21}, 9, 0, 0};

// A time in the month of NOW, so the cases only name the day: 21 is today, 20 yesterday and 22
// tomorrow.
DateTime at(int day, int hour, int minute, int second = 0) { return DateTime{Date{2026, 12, day}, hour, minute, second}; }

LastSync last(DateTime when, const char* status) { return LastSync{when, status, "summary"}; }

}  // namespace

TEST(AutoSyncPlan, DueTimes) {
    struct Case {
        const char* name;
        // In the order of its fields: the interval in hours, the last sync, the end of the
        // window's own last run if any, the time the window has settled, and now.
        AutoSyncPlan plan;
        DateTime due;
    };
    const DateTime settled = NOW.plus_seconds(AUTO_SYNC_SETTLE_SECONDS);
    const Case cases[] = {
        {"never synced: as soon as the window has settled", {4, std::nullopt, std::nullopt, settled, NOW}, settled},
        {"an ok sync an hour ago: the interval after it started",
         {4, last(at(21, 8, 0), "ok"), std::nullopt, settled, NOW}, at(21, 12, 0)},
        {"checks that differ and partial loads count as syncs",
         {2, last(at(21, 8, 30), "partial"), std::nullopt, settled, NOW}, at(21, 10, 30)},
        {"a stopped sync counts as one", {2, last(at(21, 8, 30), "cancelled"), std::nullopt, settled, NOW}, at(21, 10, 30)},
        {"yesterday's sync: once the window has settled", {4, last(at(20, 17, 0), "ok"), std::nullopt, settled, NOW},
         settled},
        {"a failed sync is tried again after half an hour",
         {24, last(at(21, 8, 50), "failed"), std::nullopt, settled, NOW}, at(21, 9, 20)},
        {"a last sync in the future (the clock was put back): an interval from now",
         {4, last(at(22, 9, 0), "ok"), std::nullopt, settled, NOW}, at(21, 13, 0)},
        {"a sync that took longer than the interval: a gap after its end",
         {1, last(at(21, 7, 0), "ok"), at(21, 8, 58), NOW.plus_seconds(-3600), NOW}, at(21, 9, 3)},
        {"across midnight and the year's end", {6, last(DateTime{Date{2026, 12, 31}, 21, 15, 0}, "ok"), std::nullopt,
                                                 DateTime{Date{2026, 12, 31}, 21, 0, 0},
                                                 DateTime{Date{2026, 12, 31}, 22, 0, 0}},
         DateTime{Date{2027, 1, 1}, 3, 15, 0}},
    };
    // A failed sync at 08:50 is due at 09:20 even with a 24-hour interval. With a 1-hour interval,
    // a sync from 07:00 to 08:58 would be due at 08:00, before it ended, so the gap of five
    // minutes after its end gives 09:03. Comparing ISO texts makes a failure readable.
    for (const Case& c : cases) EXPECT_EQ(next_auto_sync(c.plan).iso(), c.due.iso()) << c.name;
}
