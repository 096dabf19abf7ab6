// The version of the rules by which extract/ turns Tally's answers into rows.
#pragma once

#include <cstdint>

namespace orvane::extract {

// Raise it with every change that makes the same answer give other rows (a value read
// differently, a row more or less, a column added): a destination records it beside each
// company's rows, and an incremental run carries over only rows built by the rules it runs
// itself, reading a company whose rows were built by other rules in full.
inline constexpr std::int64_t ROW_RULES = 1;

}  // namespace orvane::extract
