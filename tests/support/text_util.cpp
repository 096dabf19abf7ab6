#include "support/text_util.h"

#include <cstdint>
#include <stdexcept>

namespace orvane::testing {

namespace {

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len > s.size()) throw std::invalid_argument("to_utf16: not UTF-8");
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string to_utf16(std::string_view utf8, bool mark, bool big) {
    std::string out;
    auto unit = [&](std::uint32_t u) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        if (big) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    };
    if (mark) unit(0xFEFF);
    for (char32_t cp : code_points(utf8)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace

std::string to_utf16le(std::string_view utf8, bool mark) { return to_utf16(utf8, mark, false); }
std::string to_utf16be(std::string_view utf8, bool mark) { return to_utf16(utf8, mark, true); }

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
    if (e.has_text) out += "\"" + e.text + "\"";
    if (!e.children.empty()) {
        out += '{';
        for (const Element& c : e.children) out += dump(c);
        out += '}';
    }
    return out;
}

}  // namespace orvane::testing
