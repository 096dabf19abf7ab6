/*
 * Cuts text by asking at each byte offset whether a line break starts there. The lines are views
 * into the caller's text, which must outlive them.
 */
#include "orvane/text/lines.h"

namespace orvane::text {

std::size_t line_break_at(std::string_view text, std::size_t i) {
    // Reading past the end gives 0, which matches no break byte, so a sequence cut short by the
    // end is no break.
    auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned c = byte(0);
    if (c == '\r') return byte(1) == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && byte(1) == 0x85) return 2;
    if (c == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Stepping over the whole break keeps "\r\n" as one: "a\r\nb" gives "a" and "b" with no
        // empty line between.
        if (const std::size_t n = line_break_at(text, i)) {
            lines.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace orvane::text
