// Decimal: an exact decimal number with a scale (places after the point).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane {

//
// The mantissa is a 128-bit integer. Tally never writes more than about 20
// significant digits, so MAX_DIGITS (36) leaves room for sums of millions of
// amounts. Inputs with more significant digits than that do not read (parse
// gives nothing), and arithmetic whose result would leave that range throws
// std::overflow_error: never a wrapped or undefined value.

class Decimal {
public:
#if defined(__SIZEOF_INT128__)
    __extension__ typedef __int128 Mantissa;  // __extension__: no pedantic warning for a GNU type
#else
#error "Decimal needs a 128-bit integer type on this compiler"
#endif
    static constexpr int MAX_DIGITS = 36;
    static constexpr int MAX_SCALE = 18;

    constexpr Decimal() = default;
    // units * 10^-scale; throws std::overflow_error when out of range.
    static Decimal from_units(Mantissa units, int scale);
    static Decimal from_int(std::int64_t value, int scale = 0);

    // Reads "-12.345", "+3", ".5", "7." with the places written. No exponent,
    // no blanks, no separators. Gives nothing for anything else, and for more
    // than MAX_DIGITS significant digits or more than MAX_SCALE places.
    static std::optional<Decimal> parse(std::string_view text);

    Mantissa units() const { return units_; }
    int scale() const { return scale_; }
    bool is_zero() const { return units_ == 0; }
    bool is_negative() const { return units_ < 0; }
    int sign() const { return units_ < 0 ? -1 : (units_ > 0 ? 1 : 0); }

    // Rounded (or extended with zeros) to exactly `places` places, ties to even.
    Decimal rounded(int places) const;
    // Same value at a larger scale (exact); throws std::overflow_error if it does not fit.
    Decimal with_scale(int places) const;

    Decimal operator-() const;
    Decimal abs() const { return is_negative() ? -*this : *this; }
    // Exact; the result has the larger of the two scales.
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    // Exact product; the scales add up (throws std::overflow_error beyond MAX_SCALE or MAX_DIGITS).
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }

    // Numeric comparison: 1.50 == 1.5.
    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

    // With its places: 1500.00, -0.50, 12.0000, 7.
    std::string to_string() const;
    // The nearest double (correctly rounded).
    double to_double() const;

private:
    Mantissa units_ = 0;
    int scale_ = 0;
};

}  // namespace orvane
