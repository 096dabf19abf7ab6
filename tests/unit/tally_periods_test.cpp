// Dates as Tally reads them and the splitting of a date range into requests.
#include <gtest/gtest.h>

#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"

namespace orvane {
namespace {

// Each period becomes "first..last" plus one space, the last one included, so the expected strings
// below end in a space and an empty list gives "".
std::string show(const std::vector<Period>& periods) {
    std::string out;
    for (const Period& p : periods) out += p.first.iso() + ".." + p.last.iso() + " ";
    return out;
}

TEST(TallyDate, IsEightDigits) {
    // Month and day are padded to two digits: April 1 gives "0401", not "41".
    EXPECT_EQ(tally::tally_date({2024, 4, 1}), "20240401");
    EXPECT_EQ(tally::tally_date({1999, 12, 31}), "19991231");
}

// Both ends of a period are inclusive. The first starts at the given start and the last stops at
// the given end, even mid-month: January 15 to March 10 gives three periods, the middle one ending
// on February 29 in leap year 2024. A start after the end gives none.
TEST(MonthPeriods, CutsAtMonthEnds) {
    struct Case {
        Date start, end;
        const char* expected;
    } cases[] = {
        {{2024, 1, 15}, {2024, 3, 10}, "2024-01-15..2024-01-31 2024-02-01..2024-02-29 2024-03-01..2024-03-10 "},
        {{2024, 4, 1}, {2024, 4, 1}, "2024-04-01..2024-04-01 "},
        {{2024, 4, 2}, {2024, 4, 1}, ""},
        {{2024, 1, 31}, {2024, 2, 1}, "2024-01-31..2024-01-31 2024-02-01..2024-02-01 "},
        {{2023, 12, 5}, {2024, 1, 31}, "2023-12-05..2023-12-31 2024-01-01..2024-01-31 "},
        {{2023, 2, 1}, {2023, 3, 31}, "2023-02-01..2023-02-28 2023-03-01..2023-03-31 "},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row,
        // labelled by its range.
        EXPECT_EQ(show(tally::month_periods(c.start, c.end)), c.expected) << c.start.iso() << " to " << c.end.iso();
    }
}

TEST(DayPeriods, CutsIntoRunsOfDays) {
    struct Case {
        Date start, end;
        // Length of a run counting both its ends: 7 from February 1 stops on February 7, and the
        // 29 days leave a last run of one day.
        int days;
        const char* expected;
    } cases[] = {
        {{2024, 2, 1}, {2024, 2, 29}, 7,
         "2024-02-01..2024-02-07 2024-02-08..2024-02-14 2024-02-15..2024-02-21 2024-02-22..2024-02-28 "
         "2024-02-29..2024-02-29 "},
        {{2024, 2, 27}, {2024, 3, 1}, 1,
         "2024-02-27..2024-02-27 2024-02-28..2024-02-28 2024-02-29..2024-02-29 2024-03-01..2024-03-01 "},
        {{2024, 4, 1}, {2024, 4, 3}, 7, "2024-04-01..2024-04-03 "},
        {{2024, 4, 1}, {2024, 4, 7}, 7, "2024-04-01..2024-04-07 "},
        {{2024, 4, 2}, {2024, 4, 1}, 7, ""},
        {{2023, 12, 30}, {2024, 1, 2}, 2, "2023-12-30..2023-12-31 2024-01-01..2024-01-02 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(tally::day_periods(c.start, c.end, c.days)), c.expected)
            << c.start.iso() << " to " << c.end.iso() << " by " << c.days;
    }
}

}  // namespace
}  // namespace orvane
