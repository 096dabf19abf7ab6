// Money and quantities of the generated books. They are held in paise and in thousandths of
// a unit, as 64-bit integers: exact, and much cheaper than a decimal type on the path that
// produces hundreds of megabytes.
#pragma once

#include <cstdint>

namespace orvane::sim {

using Money = std::int64_t;  // paise, debit positive
using Qty = std::int64_t;    // thousandths of a unit, inward positive

// Round n / d to the nearest whole number, ties to even (d > 0).
inline std::int64_t div_round(std::int64_t n, std::int64_t d) {
    std::int64_t q = n / d, r = n % d;
    if (r < 0) {
        r += d;
        --q;
    }
    if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
    return q;
}

// Value of a quantity (thousandths) at a rate (paise per unit), less a discount in percent.
inline Money line_value(Qty qty, Money rate, int discount = 0) {
    return div_round(qty * rate * (100 - discount), 100 * 1000);
}

}  // namespace orvane::sim
