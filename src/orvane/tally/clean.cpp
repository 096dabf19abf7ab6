#include "orvane/tally/clean.h"

// The repair of Tally's text before it reaches the XML parser, in one pass.
//
// It does what these two substitutions do, applied one after the other:
//   1. remove  &#(?:[0-9]+|x[0-9A-Fa-f]+);  where it names a character XML forbids, and
//              [\x00-\x08\x0b\x0c\x0e-\x1f\uFFFE\uFFFF]
//   2. replace (</?)([A-Za-z_][\w.-]*):(?=[A-Za-z_])  by  \1\2_
// A character XML forbids is any outside its Char production: the controls but tab, line feed
// and carriage return, the surrogates, U+FFFE, U+FFFF and anything beyond U+10FFFF. Every
// form of a reference to one goes, decimal or hexadecimal, with leading zeros or without, as
// an XML parser refuses them all alike: removing only "&#1;" dropped that control character
// while "&#x1;" or "&#01;" made the whole answer unreadable.
// Written by hand instead of with a regular expression engine because every byte of a
// streamed answer passes through it: the common byte is looked up once and copied.
// Step 2 reads the output of step 1, so a control character or reference inside a tag
// prefix ("<UDF&#4;:NAME") is removed first and the prefix rewritten after. Neither step
// looks again at its own output: removing "&#4;" from "&#&#4;4;" leaves "&#4;".
#include <array>
#include <cstring>

#include "orvane/text/unicode_word.h"
#include "orvane/text/utf8.h"

namespace orvane::tally {

namespace {

// Bytes that need a look: "&", "<", the control characters step 1 removes, and the lead byte
// of U+FFFE and U+FFFF (of U+F000 to U+FFFF, which Tally's text hardly holds).
constexpr std::array<bool, 256> make_special() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = !(c == '\t' || c == '\n' || c == '\r');
    t['&'] = true;
    t['<'] = true;
    t[0xEF] = true;
    return t;
}
constexpr std::array<bool, 256> SPECIAL = make_special();

inline bool removed_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether XML forbids the character (a reference to it, or it raw).
inline bool forbidden(std::uint32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
           cp == 0xFFFF || cp > 0x10FFFF;
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of a removed reference at p ("&#4;", "&#x1F;", "&#0019;" ...), or 0. Digits beyond
// U+10FFFF stop counting: any such value is forbidden alike.
inline std::size_t removed_reference(const unsigned char* p, const unsigned char* end) {
    std::size_t avail = static_cast<std::size_t>(end - p);
    if (avail < 4 || p[1] != '#') return 0;
    std::size_t i = 2;
    const bool hex = p[i] == 'x';
    if (hex) ++i;
    const std::size_t first = i;
    std::uint32_t cp = 0;
    for (; i < avail; ++i) {
        int d = hex ? hex_value(p[i]) : (p[i] >= '0' && p[i] <= '9' ? p[i] - '0' : -1);
        if (d < 0) break;
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
    }
    if (i == first || i == avail || p[i] != ';') return 0;
    return forbidden(cp) ? i + 1 : 0;
}

// U+FFFE or U+FFFF raw (EF BF BE, EF BF BF).
inline bool removed_raw_noncharacter(const unsigned char* p, const unsigned char* end) {
    return end - p >= 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

inline bool ascii_name_start(std::uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// ASCII bytes a tag prefix may go on with: letters, digits, "_", "." and "-".
constexpr std::array<bool, 256> make_name() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                         c == '_' || c == '.' || c == '-';
    }
    return t;
}
constexpr std::array<bool, 256> NAME = make_name();

// A byte the fast path cannot decide on: what step 1 may remove, and anything beyond ASCII.
inline bool undecided(unsigned char c) { return SPECIAL[c] || c >= 0x80; }

}  // namespace

std::size_t clean_in_place(char* data, std::size_t size) {
    auto* const begin = reinterpret_cast<unsigned char*>(data);
    const unsigned char* in = begin;
    const unsigned char* const end = begin + size;
    unsigned char* out = begin;

    // The state of step 2 over the output of step 1.
    enum class Tag { none, open, prefix, colon } tag = Tag::none;
    unsigned char* colon = nullptr;  // the colon a following name start will rewrite

    while (in < end) {
        if (tag == Tag::none) {
            // The plain run up to the next byte that needs a look, copied as it is read.
            if (out == in) {
                while (in < end && !SPECIAL[*in]) ++in;
                out = const_cast<unsigned char*>(in);
            } else {
                while (in < end && !SPECIAL[*in]) *out++ = *in++;
            }
            if (in == end) break;
            if (*in == '<') {
                // The common tag, decided here: "<", an optional "/", a name of ASCII name
                // bytes, then something that is neither a colon nor undecided. Whatever
                // else turns up is left to the general path below in the state reached.
                *out++ = *in++;
                tag = Tag::open;
                if (in < end && *in == '/') *out++ = *in++;
                if (in < end && ascii_name_start(*in)) {
                    tag = Tag::prefix;
                    while (in < end && NAME[*in]) *out++ = *in++;
                    if (in < end && *in == ':') {
                        tag = Tag::colon;
                        colon = out;
                        *out++ = *in++;
                        if (in < end && !undecided(*in)) {
                            if (ascii_name_start(*in)) *colon = '_';
                            tag = Tag::none;
                        }
                    } else if (in < end && !undecided(*in)) {
                        tag = Tag::none;
                    }
                } else if (in < end && !undecided(*in)) {
                    tag = Tag::none;
                }
                continue;
            }
        }
        unsigned char b = *in;
        // Step 1: what is removed never reaches step 2.
        if (removed_control(b)) {
            ++in;
            continue;
        }
        if (b == '&') {
            if (std::size_t n = removed_reference(in, end)) {
                in += n;
                continue;
            }
        }
        if (b == 0xEF && removed_raw_noncharacter(in, end)) {
            in += 3;
            continue;
        }
        // Step 2 on one character of step 1's output.
        // A malformed byte reads as U+FFFD of length 1: no word character, so it ends a prefix.
        std::size_t len = 1;
        char32_t c = b;
        if (b >= 0x80) {
            len = 0;
            c = text::next_code_point({reinterpret_cast<const char*>(in), static_cast<std::size_t>(end - in)}, len);
        }
        switch (tag) {
            case Tag::none:
                break;
            case Tag::open:
                if (c == '/' && out > begin && out[-1] == '<') break;  // "</": still open
                tag = ascii_name_start(c) ? Tag::prefix : Tag::none;
                break;
            case Tag::prefix:
                if (c == ':') {
                    tag = Tag::colon;
                    colon = out;
                } else if (!(c == '.' || c == '-' || is_unicode_word(c))) {
                    tag = Tag::none;
                }
                break;
            case Tag::colon:
                if (ascii_name_start(c)) *colon = '_';
                tag = Tag::none;
                break;
        }
        if (c == '<') tag = Tag::open;
        if (out != in) std::memmove(out, in, len);
        out += len;
        in += len;
    }
    return static_cast<std::size_t>(out - begin);
}

std::string clean(std::string_view text) {
    std::string out(text);
    out.resize(clean_in_place(out.data(), out.size()));
    return out;
}

}  // namespace orvane::tally
