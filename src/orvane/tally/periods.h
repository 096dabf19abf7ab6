// Dates as Tally's requests write them, and the periods a company's vouchers are asked for in.
#pragma once

#include <string>
#include <vector>

#include "orvane/values/date.h"

namespace orvane::tally {

// Eight digits, year, month, day: 20240401.
std::string tally_date(const Date& date);

// From start to end cut at month ends: 15 Jan to 10 Mar gives 15-31 Jan, 1-29 Feb,
// 1-10 Mar. Empty when start is after end.
std::vector<Period> month_periods(const Date& start, const Date& end);
// From start to end in runs of `days` days (at least 1), the last one ending at end.
// Empty when start is after end.
std::vector<Period> day_periods(const Date& start, const Date& end, int days);

}  // namespace orvane::tally
