// UTF-8 inside the system: reading code points, checking text and cutting it to a number of
// characters. One strict reading for every caller: no overlong forms, no surrogates, nothing
// above U+10FFFF. (The streamed answer's bytes are turned into UTF-8 by text/decoder.h.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Reads the character that starts at text[i] into `code_point` and moves i past it. Gives false
// and leaves i where it was when the bytes there are not one well-formed character.
inline bool decode_utf8(std::string_view text, std::size_t& i, char32_t& code_point) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        ++i;
        return true;
    }
    std::size_t n;
    char32_t cp, min;
    if ((lead & 0xE0) == 0xC0) {
        n = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (n > text.size() - i) return false;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    code_point = cp;
    i += n;
    return true;
}

// The character at text[i], moving i past it; where no character starts, U+FFFD standing for
// the one byte text[i], which it passes.
inline char32_t next_code_point(std::string_view text, std::size_t& i) {
    char32_t cp;
    if (decode_utf8(text, i, cp)) return cp;
    ++i;
    return REPLACEMENT_CHARACTER;
}

// The offset of the first byte that starts no well-formed character, or nothing for valid
// UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !invalid_utf8_at(text).has_value(); }

// The first `chars` characters of UTF-8 text, never half of one: every byte that does not
// continue a sequence (10xxxxxx) starts a character, so text that is not UTF-8 is cut
// between bytes the same way.
std::string cut_chars(std::string_view text, std::size_t chars);

}  // namespace orvane::text
