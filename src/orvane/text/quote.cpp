#include "orvane/text/quote.h"

#include <cstddef>

namespace orvane {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& code_point) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t n;
    char32_t cp;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    code_point = cp;
    return n;
}

void append_hex_escape(std::string& out, unsigned value) {
    static const char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[(value >> 4) & 0xFu];
    out += HEX[value & 0xFu];
}

}  // namespace

std::string quoted(std::string_view name) {
    bool has_single = name.find('\'') != std::string_view::npos;
    bool has_double = name.find('"') != std::string_view::npos;
    char quote = has_single && !has_double ? '"' : '\'';

    std::string out;
    out.reserve(name.size() + 2);
    out += quote;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_length(name, i, cp);
        if (n == 0) {  // a byte that is not part of a character: shown, not passed on raw
            append_hex_escape(out, static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == static_cast<char32_t>(quote) && quote == '\'') {
            out += "\\'";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // control characters, C0, DEL and C1
            append_hex_escape(out, static_cast<unsigned>(cp));
        } else {
            out.append(name.substr(i, n));
        }
        i += n;
    }
    out += quote;
    return out;
}

}  // namespace orvane
