// The value kinds every row is made of, and the error kinds of the whole system.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace orvane {

// ---------------------------------------------------------------------------
// Error kinds. Every message is meant for a person and never carries row data.

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

#define ORVANE_ERROR_KIND(Name, Base)                                     \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* kind() const noexcept override { return #Name; }      \
    }

ORVANE_ERROR_KIND(TallyError, Error);
ORVANE_ERROR_KIND(SyncError, Error);
ORVANE_ERROR_KIND(ClickHouseError, Error);
ORVANE_ERROR_KIND(ClickHouseUnreachable, ClickHouseError);
ORVANE_ERROR_KIND(AppError, Error);
ORVANE_ERROR_KIND(Cancelled, Error);

class UploadError : public Error {
public:
    explicit UploadError(const std::string& message, bool unreachable = false)
        : Error(message), unreachable_(unreachable) {}
    const char* kind() const noexcept override { return "UploadError"; }
    bool unreachable() const noexcept { return unreachable_; }

private:
    bool unreachable_;
};

class UploadRejected : public UploadError {
public:
    explicit UploadRejected(const std::string& message) : UploadError(message, false) {}
    const char* kind() const noexcept override { return "UploadRejected"; }
};

#undef ORVANE_ERROR_KIND

// ---------------------------------------------------------------------------
// Decimal: an exact decimal number with a scale (places after the point).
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

// ---------------------------------------------------------------------------
// Calendar values. Proleptic Gregorian; Tally never writes dates before 1900.

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;

    static bool valid(int year, int month, int day);
    // Days since 1970-01-01 (negative before).
    std::int64_t days() const;
    static Date from_days(std::int64_t days);
    Date plus_days(std::int64_t n) const { return from_days(days() + n); }
    // 1 = Monday ... 7 = Sunday.
    int iso_weekday() const;
    static int days_in_month(int year, int month);
    Date month_end() const { return {year, month, days_in_month(year, month)}; }
    // YYYY-MM-DD.
    std::string iso() const;
    // Reads YYYY-MM-DD exactly; nothing for anything else or an impossible date.
    static std::optional<Date> parse_iso(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

struct DateTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // YYYY-MM-DD HH:MM:SS.
    std::string iso() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// One value of a row: text, whole number (flags are whole numbers 0 and 1),
// exact decimal, date or date-time.
using Value = std::variant<std::string, std::int64_t, Decimal, Date, DateTime>;

}  // namespace orvane
