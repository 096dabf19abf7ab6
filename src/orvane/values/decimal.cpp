#include "orvane/values/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvane {

namespace {

using Mantissa = Decimal::Mantissa;

constexpr Mantissa pow10(int n) {
    Mantissa r = 1;
    for (int i = 0; i < n; ++i) r *= 10;
    return r;
}

// Largest magnitude a Decimal may hold: 10^MAX_DIGITS - 1 units.
constexpr Mantissa LIMIT = pow10(Decimal::MAX_DIGITS);

void check_range(Mantissa units) {
    if (units >= LIMIT || units <= -LIMIT) throw std::overflow_error("decimal out of range");
}

Mantissa checked_mul(Mantissa a, Mantissa b) {
    // Both factors stay below 10^38 in magnitude, so test before multiplying.
    Mantissa aa = a < 0 ? -a : a;
    Mantissa bb = b < 0 ? -b : b;
    if (aa != 0 && bb > LIMIT / aa) throw std::overflow_error("decimal out of range");
    Mantissa r = a * b;
    check_range(r);
    return r;
}

Mantissa scale_up(Mantissa units, int by) { return by == 0 ? units : checked_mul(units, pow10(by)); }

}  // namespace

Decimal Decimal::from_units(Mantissa units, int scale) {
    if (scale < 0 || scale > MAX_SCALE) throw std::overflow_error("decimal scale out of range");
    check_range(units);
    Decimal d;
    d.units_ = units;
    d.scale_ = scale;
    return d;
}

Decimal Decimal::from_int(std::int64_t value, int scale) {
    return from_units(scale_up(static_cast<Mantissa>(value), scale), scale);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    Mantissa units = 0;
    int significant = 0;
    int scale = 0;
    bool any_digit = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            if (point) return std::nullopt;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        any_digit = true;
        if (point) {
            if (++scale > MAX_SCALE) return std::nullopt;
        }
        if (units != 0 || c != '0') {
            if (++significant > MAX_DIGITS) return std::nullopt;
        }
        units = units * 10 + (c - '0');
    }
    if (!any_digit) return std::nullopt;
    Decimal d;
    d.units_ = negative ? -units : units;
    d.scale_ = scale;
    return d;
}

Decimal Decimal::rounded(int places) const {
    if (places < 0 || places > MAX_SCALE) throw std::overflow_error("decimal scale out of range");
    if (places >= scale_) return with_scale(places);
    Mantissa divisor = pow10(scale_ - places);
    Mantissa quotient = units_ / divisor;  // truncated toward zero
    Mantissa remainder = units_ % divisor;
    Mantissa twice = (remainder < 0 ? -remainder : remainder) * 2;
    if (twice > divisor || (twice == divisor && (quotient % 2) != 0)) {
        quotient += units_ < 0 ? -1 : 1;
    }
    // An integer mantissa has no negative zero: -0.004 rounds to 0.00, not -0.00.
    return from_units(quotient, places);
}

Decimal Decimal::with_scale(int places) const {
    if (places < scale_) return rounded(places);
    return from_units(scale_up(units_, places - scale_), places);
}

Decimal Decimal::operator-() const {
    Decimal d = *this;
    d.units_ = -units_;
    return d;
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    int scale = std::max(a.scale_, b.scale_);
    return Decimal::from_units(scale_up(a.units_, scale - a.scale_) + scale_up(b.units_, scale - b.scale_), scale);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    return Decimal::from_units(checked_mul(a.units_, b.units_), a.scale_ + b.scale_);
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    // Align to the larger scale. Only the operand with the smaller scale is multiplied;
    // when that would pass 128 bits, its magnitude exceeds anything the other can hold
    // (below 10^36), so its sign decides.
    constexpr Mantissa MAX = ~(Mantissa{1} << 127);
    auto align = [&](const Decimal& d, int scale, bool& huge) {
        Mantissa factor = pow10(scale - d.scale_);
        Mantissa magnitude = d.units_ < 0 ? -d.units_ : d.units_;
        if (magnitude > MAX / factor) {
            huge = true;
            return Mantissa{0};
        }
        return d.units_ * factor;
    };
    int scale = std::max(a.scale_, b.scale_);
    bool a_huge = false, b_huge = false;
    Mantissa x = align(a, scale, a_huge);
    Mantissa y = align(b, scale, b_huge);
    if (a_huge) return a.units_ < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (b_huge) return b.units_ < 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    return x <=> y;
}

std::string Decimal::to_string() const {
    Mantissa magnitude = units_ < 0 ? -units_ : units_;
    std::array<char, 64> digits{};
    int n = 0;
    do {
        digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    while (n <= scale_) digits[static_cast<std::size_t>(n++)] = '0';  // at least one digit before the point
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + 2);
    if (units_ < 0) out.push_back('-');
    for (int i = n - 1; i >= 0; --i) {
        out.push_back(digits[static_cast<std::size_t>(i)]);
        if (i == scale_ && scale_ > 0) out.push_back('.');
    }
    return out;
}

double Decimal::to_double() const {
    // Fast path: both the mantissa and the power of ten are exact doubles, so the
    // single division is correctly rounded.
    constexpr Mantissa EXACT = Mantissa{1} << 53;
    if (units_ > -EXACT && units_ < EXACT && scale_ <= 22) {
        static constexpr std::array<double, 23> POW = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        return static_cast<double>(static_cast<std::int64_t>(units_)) / POW[static_cast<std::size_t>(scale_)];
    }
    // Otherwise let from_chars (correctly rounded, and unlike strtod blind to the locale's
    // decimal point, which a window toolkit may have changed) read the exact decimal text.
    std::string text = to_string();
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}


}  // namespace orvane
