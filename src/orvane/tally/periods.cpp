/*
 * Writes dates in the form requests use and cuts a date range into consecutive periods that
 * neither overlap nor leave gaps.
 */
#include "orvane/tally/periods.h"

#include <cstdio>

namespace orvane::tally {

std::string tally_date(const Date& date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", date.year, date.month, date.day);
    return buf;
}

std::vector<Period> month_periods(const Date& start, const Date& end) {
    std::vector<Period> out;
    Date first = start;
    while (first <= end) {
        Date last = first.month_end();
        if (end < last) last = end;
        out.push_back({first, last});
        first = first.month == 12 ? Date{first.year + 1, 1, 1} : Date{first.year, first.month + 1, 1};
    }
    return out;
}

std::vector<Period> day_periods(const Date& start, const Date& end, int days) {
    std::vector<Period> out;
    if (days < 1) days = 1;
    Date first = start;
    while (first <= end) {
        // Both ends count: a run of 7 days from the 1st ends on the 7th, and the next starts on
        // the 8th.
        Date last = first.plus_days(days - 1);
        if (end < last) last = end;
        out.push_back({first, last});
        first = last.plus_days(1);
    }
    return out;
}

}  // namespace orvane::tally
