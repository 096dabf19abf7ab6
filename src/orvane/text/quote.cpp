/*
 * Renders text of any length for messages, walking it character by character with the strict UTF-8
 * reader and stopping after SHOWN_CHARS. Both public functions cut between characters and then
 * count the rest with the same reader, so the stated length is that of the whole text. shown_value
 * passes the kept bytes through as they are, while quoted also escapes them.
 */
#include "orvane/text/quote.h"

#include <algorithm>
#include <cstddef>

#include "orvane/text/utf8.h"

namespace orvane {

namespace {

void append_hex_escape(std::string& out, unsigned value) {
    // Writes the low eight bits only; the callers pass a single byte or a code point up to 0x9F.
    static const char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[(value >> 4) & 0xFu];
    out += HEX[value & 0xFu];
}

// The characters of text from `from` on; a byte that starts none counts as one.
std::size_t characters_from(std::string_view text, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < text.size(); ++n) text::next_code_point(text, i);
    return n;
}

std::string length_note(std::size_t characters) { return " (" + std::to_string(characters) + " characters)"; }

}  // namespace

std::string shown_value(std::string_view value) {
    std::size_t i = 0, shown = 0;
    while (i < value.size() && shown < SHOWN_CHARS) {
        text::next_code_point(value, i);
        ++shown;
    }
    // The offset is tested, not the count, so a value of exactly SHOWN_CHARS characters is
    // returned whole.
    if (i == value.size()) return std::string(value);
    std::string out(value.substr(0, i));
    out += "\xe2\x80\xa6";  // …
    out += length_note(shown + characters_from(value, i));
    return out;
}

std::string quoted(std::string_view name) {
    bool has_single = name.find('\'') != std::string_view::npos;
    bool has_double = name.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the name holds none, so the loop below needs an escape
    // for the single quote alone.
    char quote = has_single && !has_double ? '"' : '\'';

    std::string out;
    out.reserve(std::min(name.size(), SHOWN_CHARS * 4) + 2);
    out += quote;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < name.size(); ++shown) {
        // Checked before the next character is read: 200 characters close normally, and only a
        // 201st brings the cut.
        if (shown == SHOWN_CHARS) {
            out += "\xe2\x80\xa6";  // …
            out += quote;
            out += length_note(shown + characters_from(name, i));
            return out;
        }
        const std::size_t start = i;
        char32_t cp = 0;
        if (!text::decode_utf8(name, i, cp)) {
            // A byte that is not part of a character: shown, not passed on raw.
            append_hex_escape(out, static_cast<unsigned char>(name[i]));
            ++i;
            // The loop's ++shown still runs, so the bad byte counts as one character, as it does
            // in characters_from.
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
            // The code point is written, not its UTF-8 bytes: U+0085, stored as C2 85, appears as
            // \x85.
            append_hex_escape(out, static_cast<unsigned>(cp));
        } else {
            out.append(name.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

}  // namespace orvane
