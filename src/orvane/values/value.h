// One value of a row: text, whole number (flags are whole numbers 0 and 1), exact decimal,
// date or date-time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane {

using Value = std::variant<std::string, std::int64_t, Decimal, Date, DateTime>;

}  // namespace orvane
