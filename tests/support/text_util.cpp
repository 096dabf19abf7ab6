/*
 * Converts UTF-8 test text to UTF-16 bytes in either byte order through the library's own
 * converter, and prints an element tree as one line by walking it depth first.
 */
#include "support/text_util.h"

#include "orvane/text/utf16.h"

namespace orvane::testing {

std::string to_utf16le(std::string_view utf8, bool mark) {
    return text::utf8_to_utf16(utf8, text::ByteOrder::little_endian, mark);
}
std::string to_utf16be(std::string_view utf8, bool mark) {
    return text::utf8_to_utf16(utf8, text::ByteOrder::big_endian, mark);
}

std::string dump(const Element& e) {
    std::string out = e.tag;
    if (!e.attributes.empty()) {
        out += '[';
        for (std::size_t i = 0; i < e.attributes.size(); ++i) {
            if (i) out += ' ';
            out += e.attributes[i].first + "=\"" + e.attributes[i].second + "\"";
        }
        out += ']';
    }
    // The flag decides, not the length, so a text that is present but empty prints as two quotes.
    if (e.has_text) out += "\"" + e.text + "\"";
    if (!e.children.empty()) {
        out += '{';
        for (const Element& c : e.children) out += dump(c);
        out += '}';
    }
    return out;
}

}  // namespace orvane::testing
