// The conversions of Tally's value texts. Hand-written scanners rather than regular
// expressions: every amount, quantity and date of hundreds of megabytes of vouchers passes
// through here, and the exact rules (first number anywhere, places as written, one rounding)
// are simple to state as one pass over the characters.
#include <algorithm>
#include <limits>
#include <optional>

#include "orvane/extract/convert.h"
#include "orvane/text/trim.h"

namespace orvane::extract {

namespace {

using Mantissa = Decimal::Mantissa;

using text::trim;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits before the point that a number may have; more cannot be summed safely within
// Decimal's 36 digits at 4 places, so such a number reads as 0.
constexpr int MAX_INTEGER_DIGITS = 20;

// Places kept by `number`. Extraction rounds to 2 or 4 places; further places are folded
// into the last kept digit by rounding to odd, which keeps that one later rounding exact
// (round to odd with at least two spare digits, then to nearest, equals one rounding), and
// 20 + 12 digits stay within Decimal's 36.
constexpr int MAX_KEPT_PLACES = 12;

// The first match of -?\d+(?:\.\d+)? in `s` (commas already gone, trimmed), read exactly up
// to MAX_KEPT_PLACES places; nothing when it does not read (see read_number).
std::optional<Decimal> first_number(std::string_view s) {
    std::size_t n = s.size();
    std::size_t i = 0;
    bool negative = false;
    for (; i < n; ++i) {
        if (is_digit(s[i])) break;
        if (s[i] == '-' && i + 1 < n && is_digit(s[i + 1])) {
            negative = true;
            ++i;
            break;
        }
    }
    if (i >= n) {
        if (n == 0) return Decimal{};  // an empty element: zero
        return std::nullopt;
    }
    Mantissa units = 0;
    int significant = 0;
    for (; i < n && is_digit(s[i]); ++i) {
        if (units == 0 && s[i] == '0') continue;
        if (++significant > MAX_INTEGER_DIGITS) return std::nullopt;
        units = units * 10 + (s[i] - '0');
    }
    int scale = 0;
    if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
        bool inexact = false;
        for (++i; i < n && is_digit(s[i]); ++i) {
            if (scale == MAX_KEPT_PLACES) {
                inexact = inexact || s[i] != '0';
                continue;
            }
            units = units * 10 + (s[i] - '0');
            ++scale;
        }
        if (inexact && units % 2 == 0) units += 1;
    }
    // An exponent ("1e309", "2.5E-3") makes the number another one than its digits say.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < n && is_digit(s[j])) return std::nullopt;
    }
    return Decimal::from_units(negative ? -units : units, scale);
}

template <class T>
Read<T> unread(T value, std::string_view text) {
    return Read<T>{std::move(value), text::trim(text)};
}

}  // namespace

std::string_view text_view(const Element* element, std::string_view path) {
    if (!element) return {};
    auto found = element->text_at(path);
    return found ? trim(*found) : std::string_view{};
}

std::string text(const Element* element, std::string_view path) { return std::string(text_view(element, path)); }

std::int64_t flag(const Element* element, std::string_view path) { return text_view(element, path) == "Yes" ? 1 : 0; }

Read<Decimal> read_number(std::string_view original) {
    // Tally's report forms write thousands separators ("1,23,456.50"); they are dropped
    // before anything else. Values are short, so a copy is made only when one is present.
    std::string_view value = original;
    std::string without_commas;
    if (value.find(',') != std::string_view::npos) {
        without_commas.reserve(value.size());
        for (char c : value) {
            if (c != ',') without_commas.push_back(c);
        }
        value = without_commas;
    }
    value = trim(value);
    std::optional<Decimal> result = first_number(value);
    if (!result) return unread(Decimal{}, original);
    // Tally writes negative stock as "(-)5 Nos".
    if (value.starts_with("(-)")) *result = -*result;
    return {*result, {}};
}

Decimal number(std::string_view value) { return read_number(value).value; }

Read<Decimal> read_debit(std::string_view value) {
    Read<Decimal> r = read_number(value);
    // Decimal's integer mantissa has no negative zero, so -0.004 rounds to 0.00.
    r.value = (-r.value).rounded(CENT);
    return r;
}

Decimal debit(std::string_view value) { return read_debit(value).value; }

Read<Decimal> read_quantity_amount(std::string_view value) {
    Read<Decimal> r = read_number(value);
    r.value = r.value.rounded(QUANTITY);
    return r;
}

Decimal quantity_amount(std::string_view value) { return read_quantity_amount(value).value; }

Quantity quantity(std::string_view value) { return read_quantity(value).value; }

Read<Quantity> read_quantity(std::string_view value) {
    Read<Decimal> amount = read_quantity_amount(value);
    Read<Quantity> out{Quantity{amount.value, {}}, amount.unread};
    Quantity& q = out.value;
    std::string_view t = trim(value);
    // The last word begins after the last whitespace; without any there is one word at most.
    std::size_t last_begin = 0;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t n = text::white_space_at(t, i);
        if (n) {
            i += n;
            last_begin = i;
        } else {
            ++i;
        }
    }
    if (last_begin == 0) return out;
    std::string_view last = t.substr(last_begin);
    // The last word is the unit unless it is itself a number ("5 Box 10": a compound unit).
    std::size_t i = 0;
    if (i < last.size() && last[i] == '-') ++i;
    std::size_t digits = i;
    while (i < last.size() && is_digit(last[i])) ++i;
    bool whole_number = i > digits;
    if (whole_number && i < last.size()) {
        if (last[i] == '.' && i + 1 < last.size() && is_digit(last[i + 1])) {
            ++i;
            while (i < last.size() && is_digit(last[i])) ++i;
        }
        whole_number = i == last.size();
    }
    if (!whole_number) q.unit = std::string(last);
    return out;
}

Read<Decimal> read_rate(std::string_view value) {
    Read<Decimal> r = read_number(value);
    r.value = r.value.rounded(RATE);
    return r;
}

Decimal rate(std::string_view value) { return read_rate(value).value; }

Read<Date> read_date(std::string_view value) {
    std::string_view t = trim(value);
    if (t.empty()) return {EPOCH, {}};
    if (t.size() != 8 || !std::all_of(t.begin(), t.end(), is_digit)) return unread(EPOCH, t);
    auto digits = [&](std::size_t from, std::size_t count) {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    int y = digits(0, 4), m = digits(4, 2), d = digits(6, 2);
    if (!Date::valid(y, m, d)) return unread(EPOCH, t);
    return {Date{y, m, d}, {}};
}

Date to_date(std::string_view value) { return read_date(value).value; }

Read<std::int64_t> read_int(std::string_view value) {
    Read<Decimal> n = read_number(value);
    if (!n.read()) return {0, n.unread};
    Mantissa units = n.value.units();
    for (int i = 0; i < n.value.scale(); ++i) units /= 10;  // toward zero
    if (units > std::numeric_limits<std::int64_t>::max() || units < std::numeric_limits<std::int64_t>::min()) {
        return unread(std::int64_t{0}, value);
    }
    return {static_cast<std::int64_t>(units), {}};
}

std::int64_t to_int(std::string_view value) { return read_int(value).value; }

std::string name(const Element& element) {
    if (auto attr = element.attribute("NAME")) {
        std::string_view t = trim(*attr);
        if (!t.empty()) return std::string(t);
    }
    std::string_view t = text_view(element, "LANGUAGENAME.LIST/NAME.LIST/NAME");
    if (t.empty()) t = text_view(element, "NAME");
    return std::string(t);
}

const Element* latest(const Element& element, std::string_view list_tag) {
    const Element* best = nullptr;
    std::string_view best_from;
    for (const Element& child : element.children) {
        if (child.tag != list_tag) continue;
        std::string_view from = text_view(child, "APPLICABLEFROM");
        // Byte order of UTF-8 is code point order; strictly greater keeps the first of equals.
        if (!best || from > best_from) {
            best = &child;
            best_from = from;
        }
    }
    return best;
}

std::optional<Named> WithNames::next() {
    while (const Element* e = elements_.next()) {
        std::string n = name(*e);
        if (!n.empty()) return Named{std::move(n), e};
    }
    return std::nullopt;
}

std::vector<Named> named(const Element& root, std::string_view tag) {
    std::vector<Named> out;
    for (const Element* e : root.descendants_tagged(tag)) {
        std::string n = name(*e);
        if (!n.empty()) out.push_back(Named{std::move(n), e});
    }
    return out;
}

MasterIds master_ids(const Element& element) {
    return MasterIds{text(element, "GUID"), read_int(text_view(element, "ALTERID"))};
}

Date financial_year_start(Date day) { return Date{day.month >= 4 ? day.year : day.year - 1, 4, 1}; }

}  // namespace orvane::extract
