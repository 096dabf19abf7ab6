/*
 * Checks and cuts UTF-8: the check uses the strict decoder, the cut looks only at byte patterns.
 */
#include "orvane/text/utf8.h"

namespace orvane::text {

std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        // A failed decode leaves i in place, so it is the offset to report.
        if (!decode_utf8(text, i, cp)) return i;
    }
    return std::nullopt;
}

std::string cut_chars(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cutting at the next starting byte keeps the last character whole: "éa" cut to 1 ends
            // at offset 2.
            if (seen == chars) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace orvane::text
