// Helpers shared by the conversions, the master and the voucher extraction (not part of
// the interface of extract/): whitespace, trimming and row building.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "orvane/tables/catalogue.h"
#include "orvane/values/value.h"

namespace orvane::extract::detail {

// Whitespace is what Unicode calls white space (and the separators U+001C-U+001F), so that
// a name padded with a no-break space trims like one padded with blanks. Bytes of the
// whitespace character that begins at s[i], or 0.
inline std::size_t space_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) ? 1 : 0;
    switch (c) {
        case 0xC2:  // U+0085, U+00A0
            return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
            if (b(1) == 0x80) {
                unsigned d = b(2);
                return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
            }
            return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Bytes of the whitespace character that ends just before s[end], or 0.
inline std::size_t space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) return space_at(s, end - 1);
    if (end >= 2 && space_at(s, end - 2) == 2) return 2;
    if (end >= 3 && space_at(s, end - 3) == 3) return 3;
    return 0;
}

inline std::string_view trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t n = space_at(s, begin);
        if (n == 0 || begin + n > end) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = space_before(s, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

inline Value value_of(std::string_view s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(const std::string& s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(std::string&& s) { return Value(std::in_place_type<std::string>, std::move(s)); }
inline Value value_of(const char* s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(std::int64_t v) { return Value(v); }
inline Value value_of(const Decimal& v) { return Value(v); }
inline Value value_of(const Date& v) { return Value(v); }

// One row with exactly these values, allocated once; debug builds check it against its table.
template <class... Values>
Row make_row(const Table& table, Values&&... values) {
    Row row;
    row.reserve(sizeof...(Values));
    (row.push_back(value_of(std::forward<Values>(values))), ...);
    check_row(table, row);
    return row;
}

}  // namespace orvane::extract::detail
