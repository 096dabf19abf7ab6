// Trimming whitespace off both ends of UTF-8 text, in two strengths: every Unicode white space
// character (names, values, settings lines), or only the ASCII blanks C's isspace knows
// (Tally's error texts, a code typed into the app).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::text {

// Whitespace is what Unicode calls White_Space, together with the separators U+001C-U+001F,
// so that a name padded with a no-break space trims like one padded with blanks. The bytes of
// the whitespace character that begins at s[i], or 0. Matched on the bytes: this runs on every
// field of every row.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) ? 1 : 0;
    switch (c) {
        case 0xC2:  // U+0085, U+00A0
            return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
            if (b(1) == 0x80) {
                const unsigned d = b(2);
                return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
            }
            return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// The bytes of the whitespace character that ends just before s[end], or 0.
inline std::size_t white_space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) return white_space_at(s, end - 1);
    if (end >= 2 && white_space_at(s, end - 2) == 2) return 2;
    if (end >= 3 && white_space_at(s, end - 3) == 3) return 3;
    return 0;
}

// `s` without the whitespace (above) at both ends.
inline std::string_view trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0 || begin + n > end) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = white_space_before(s, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// `s` without the ASCII blanks " \t\r\n\f\v" at both ends; other whitespace stays.
inline std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    const std::size_t first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace orvane::text
