/*
 * Reads UTF-8 one code point at a time and writes each as one or two 16-bit units in the chosen
 * byte order.
 */
#include "orvane/text/utf16.h"

#include <cstdint>

#include "orvane/text/utf8.h"

namespace orvane::text {

std::string utf8_to_utf16(std::string_view utf8, ByteOrder order, bool mark) {
    std::string out;
    // Enough for any input: no UTF-8 byte yields more than one unit, and the extra 2 hold the
    // mark.
    out.reserve(2 * utf8.size() + 2);
    auto unit = [&](std::uint32_t u) {
        const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
        if (order == ByteOrder::big_endian) {
            out.push_back(high);
            out.push_back(low);
        } else {
            out.push_back(low);
            out.push_back(high);
        }
    };
    if (mark) unit(0xFEFF);
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t cp = next_code_point(utf8, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
            // DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace orvane::text
