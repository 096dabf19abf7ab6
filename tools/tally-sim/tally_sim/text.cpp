/*
 * Converts text between UTF-8 and UTF-16 held as raw bytes in strings. Incoming bodies go through
 * decode_request, which picks an encoding from the leading bytes and hands the rest to
 * utf16_to_utf8 or clean_utf8. Outgoing text goes through append_utf16le, which decodes and writes
 * in one pass. The functions share no state, and malformed input never stops them: it turns into
 * U+FFFD and conversion goes on.
 */
#include "tally_sim/text.h"

#include <cstdint>
#include <cstring>

namespace orvane::sim {

namespace {

// Low byte first, so the result is little-endian whatever the host's byte order.
void put_unit(std::string& out, std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
}

void put_code_point(std::string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        // Values past 16 bits become a surrogate pair carrying ten bits each. U+1F600 leaves
        // 0xF600 after the subtraction, which splits into 0x3D and 0x200 and gives D83D DE00.
        cp -= 0x10000;
        put_unit(out, 0xd800 + (cp >> 10));
        put_unit(out, 0xdc00 + (cp & 0x3ff));
    } else {
        put_unit(out, cp);
    }
}

// Takes six bits per continuation byte from the low end, the remainder going into the lead byte:
// U+00E9 gives C3 A9. Callers replace lone surrogates before coming here, as nothing here rejects
// them.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string utf16_to_utf8(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size() / 2);
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return little ? (a | (static_cast<std::uint32_t>(b) << 8)) : (b | (static_cast<std::uint32_t>(a) << 8));
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = unit(i);
        // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600, and the extra ++i consumes the second unit. If the next unit
        // is anything else it is left alone and decoded in its own turn.
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < n) {
            std::uint32_t v = unit(i + 1);
            if (v >= 0xdc00 && v < 0xe000) {
                put_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00));
                ++i;
                continue;
            }
        }
        put_utf8(out, (u >= 0xd800 && u < 0xe000) ? 0xfffd : u);
    }
    // A trailing odd byte is half a unit and cannot be decoded; it shows up as one U+FFFD instead
    // of vanishing.
    if (bytes.size() % 2) put_utf8(out, 0xfffd);
    return out;
}

// Replaces invalid UTF-8 with U+FFFD.
std::string clean_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte's top bits give the sequence length; 0 marks a continuation byte or
        // another byte that cannot start a sequence.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= in.size();
        for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]) & 0xc0) == 0x80;
        if (ok) {
            out.append(in.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            put_utf8(out, 0xfffd);
            // Skipping one byte, not the claimed length, lets decoding resume at the next good
            // character: E2 82 41 gives two U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

}  // namespace

void append_utf16le(std::string& out, std::string_view in) {
    std::size_t start = out.size();
    // Two output bytes per input byte is the upper bound, so the loop can write through a raw
    // pointer with no further growth. The resize may move the buffer, so `in` must not view `out`.
    out.resize(start + in.size() * 2);
    char* dst = out.data() + start;
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size(), i = 0;
    while (i < n) {
        // ASCII run, eight bytes at a time while none has its top bit set.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, src + i, 8);
            if (word & 0x8080808080808080ULL) break;
            for (int k = 0; k < 8; ++k) {
                dst[0] = static_cast<char>(src[i + static_cast<std::size_t>(k)]);
                dst[1] = 0;
                dst += 2;
            }
            i += 8;
        }
        while (i < n && src[i] < 0x80) {
            dst[0] = static_cast<char>(src[i++]);
            dst[1] = 0;
            dst += 2;
        }
        if (i >= n) break;
        // A multi-byte sequence: decode it (or U+FFFD) and write one or two units.
        unsigned char c = src[i];
        int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        std::uint32_t cp = 0xfffd;
        std::size_t used = 1;
        if (len && i + static_cast<std::size_t>(len) <= n) {
            // The mask keeps the payload bits of the lead byte: five, four or three for lengths 2,
            // 3 and 4. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
            std::uint32_t v = c & (0x7f >> len);
            bool ok = true;
            for (int k = 1; k < len; ++k) {
                unsigned char d = src[i + static_cast<std::size_t>(k)];
                ok = ok && (d & 0xc0) == 0x80;
                v = (v << 6) | (d & 0x3f);
            }
            if (ok) {
                cp = v;
                used = static_cast<std::size_t>(len);
            }
        }
        i += used;
        std::size_t at = static_cast<std::size_t>(dst - out.data());
        std::string tail;
        put_code_point(tail, cp);
        // A surrogate pair takes 4 bytes for up to 4 input bytes, never more than 2 per byte.
        std::memcpy(out.data() + at, tail.data(), tail.size());
        dst = out.data() + at + tail.size();
    }
    // Cuts off what the upper bound left over: a three-byte character reserved six bytes and used
    // two.
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

std::string utf16le_to_utf8(std::string_view bytes) { return utf16_to_utf8(bytes, true); }

std::string decode_request(std::string_view b) {
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xff && static_cast<unsigned char>(b[1]) == 0xfe)
        return utf16_to_utf8(b.substr(2), true);
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xfe && static_cast<unsigned char>(b[1]) == 0xff)
        return utf16_to_utf8(b.substr(2), false);
    // A zero second byte is what UTF-16LE gives for a first character below U+0100, such as "<" as
    // 3C 00. Bodies shorter than two bytes fall through to UTF-8.
    if (b.size() >= 2 && b[1] == 0) return utf16_to_utf8(b, true);
    if (b.size() >= 3 && b.substr(0, 3) == "\xef\xbb\xbf") b.remove_prefix(3);
    return clean_utf8(b);
}

}  // namespace orvane::sim
