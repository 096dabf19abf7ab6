// The conversions of Tally's value texts, used by every extraction and by the export run.
// Nothing in extract/ talks to Tally or keeps state between calls: each operation is a
// function of its input and of the company's name, which goes unchanged into the `company`
// column of every row.
//
// Tally writes amounts credit positive; every money value in a row is debit positive.
// Amounts are read as exact decimals with the places Tally wrote and rounded once, ties to
// the even digit. Odd values never make extraction fail here: they become empty texts, zeros
// and 1970-01-01, and the read_ forms tell which texts did not read, so that the run counts
// them (Unread, row_checks.h) instead of storing them silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/extract/source.h"
#include "orvane/tally/element.h"
#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane::extract {

inline constexpr int CENT = 2;      // places of money and of GST rates (0.01)
inline constexpr int RATE = 4;      // places of rates and discount percentages (0.0001)
inline constexpr int QUANTITY = 4;  // places of quantities (0.0001)
inline constexpr Date EPOCH{1970, 1, 1};

// The trimmed text at a path below the element ("" for a null element, a path that reaches
// nothing, or an element without text). The view points into the element.
std::string_view text_view(const Element* element, std::string_view path);
inline std::string_view text_view(const Element& element, std::string_view path) {
    return text_view(&element, path);
}
std::string text(const Element* element, std::string_view path);
inline std::string text(const Element& element, std::string_view path) { return text(&element, path); }

// 1 when the text at the path is exactly "Yes", else 0.
std::int64_t flag(const Element* element, std::string_view path);
inline std::int64_t flag(const Element& element, std::string_view path) { return flag(&element, path); }

// A converted value, with the text it came from when that text did not read as the value's
// kind (then the value is 0 or EPOCH). `unread` is empty when the text read: a text of
// nothing but blanks reads, as 0 or as EPOCH, for Tally writes zero as an empty element.
template <class T>
struct Read {
    T value;
    std::string_view unread;  // points into the converted text
    bool read() const { return unread.empty(); }
};

// The first number in the value (commas removed, trimmed), with the places it was written
// with, negated when the value begins with "(-)"; 0 without one. A number with more than
// 20 digits before the point cannot be held by the sums made of it and reads as 0; places
// beyond 12 are folded into the 12th, so that rounding to 2 or 4 places is still exact.
Decimal number(std::string_view value);
// The same, telling when the text does not read: a text with no number in it ("-", "NaN"),
// a number of more than 20 digits before the point, or one with an exponent ("1e309"), whose
// value would not be the number's. These give 0.
Read<Decimal> read_number(std::string_view value);
// Money: the number negated (Tally writes debits negative), rounded to 0.01.
Decimal debit(std::string_view value);
Read<Decimal> read_debit(std::string_view value);

struct Quantity {
    Decimal amount;    // 4 places
    std::string unit;  // "" when the value names none
};
// " 10 Nos" gives 10.0000 and "Nos"; "5 Box 10" gives 5.0000 and no unit.
Quantity quantity(std::string_view value);
Read<Quantity> read_quantity(std::string_view value);
// The amount alone, for the masters that do not keep units.
Decimal quantity_amount(std::string_view value);
Read<Decimal> read_quantity_amount(std::string_view value);
// The number rounded to 0.0001.
Decimal rate(std::string_view value);
Read<Decimal> read_rate(std::string_view value);
// Tally's YYYYMMDD; EPOCH for anything else.
Date to_date(std::string_view value);
// Anything but blanks or a valid YYYYMMDD does not read ("20240231", "1-Apr-2024").
Read<Date> read_date(std::string_view value);
// The number with its fraction cut off toward zero (0 beyond 64 bits).
std::int64_t to_int(std::string_view value);
// A number that does not read, or whose whole part lies beyond 64 bits, does not read.
Read<std::int64_t> read_int(std::string_view value);

// The name of a master: the NAME attribute, else LANGUAGENAME.LIST/NAME.LIST/NAME, else NAME.
std::string name(const Element& element);

// Among the element's direct children with `list_tag`, the one whose APPLICABLEFROM text is
// greatest (Tally's YYYYMMDD compares in time as text); the first of equals; null for none.
const Element* latest(const Element& element, std::string_view list_tag);

struct Named {
    std::string name;
    const Element* element;
};

// The named elements of a sequence, one by one as the input is read; elements without a
// name (the empty object Tally adds to collection exports) are dropped.
class WithNames {
public:
    explicit WithNames(ElementSource& elements) : elements_(elements) {}
    std::optional<Named> next();

private:
    ElementSource& elements_;
};

// Every named element with the tag in a document (the root too when it matches), in order.
std::vector<Named> named(const Element& root, std::string_view tag);

struct MasterIds {
    std::string guid;
    Read<std::int64_t> alter_id{0, {}};
};
MasterIds master_ids(const Element& element);


// The 1 April on which the day's financial year (April to March) begins.
Date financial_year_start(Date day);

}  // namespace orvane::extract
