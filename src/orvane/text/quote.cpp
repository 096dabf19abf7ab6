#include "orvane/text/quote.h"

#include <cstddef>

#include "orvane/text/utf8.h"

namespace orvane {

namespace {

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
        const std::size_t start = i;
        char32_t cp = 0;
        if (!text::decode_utf8(name, i, cp)) {
            // A byte that is not part of a character: shown, not passed on raw.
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
            out.append(name.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

}  // namespace orvane
