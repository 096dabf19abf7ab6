// Hand-written rather than taken from iconv or a codec library: the streamed answer of
// several hundred megabytes passes through here first, and the common case (ASCII held in
// UTF-16LE) is turned into UTF-8 sixteen code units at a time.
#include "orvane/text/decoder.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVANE_SSE2 1
#endif

namespace orvane {

namespace {

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

inline char* put(char* o, std::uint32_t cp) {
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xC0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
}

// One UTF-8 sequence at p (avail > 0 bytes). Returns the bytes consumed, writing the
// character or U+FFFD, or 0 when the bytes so far are a valid but incomplete sequence.
// An invalid sequence is replaced by one U+FFFD per maximal valid prefix, the way the
// Unicode standard recommends, so the byte that broke it starts afresh.
inline std::size_t utf8_step(const unsigned char* p, std::size_t avail, char*& o) {
    unsigned char b = p[0];
    if (b < 0x80) {
        *o++ = static_cast<char>(b);
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else {
        o = put(o, REPLACEMENT);
        return 1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= avail) return 0;
        unsigned char c = p[k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            o = put(o, REPLACEMENT);
            return k;
        }
    }
    std::memcpy(o, p, need + 1);
    o += need + 1;
    return need + 1;
}

}  // namespace

const char* encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::utf8: return "utf-8";
        case Encoding::utf16: return "utf-16";
        case Encoding::utf16le: return "utf-16-le";
    }
    return "utf-8";
}

Encoding detect_encoding(std::string_view head) {
    if (head.size() < 2) return Encoding::utf8;
    auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) return Encoding::utf16;
    if (b1 == 0) return Encoding::utf16le;
    return Encoding::utf8;
}

TextDecoder::TextDecoder(Encoding encoding)
    : encoding_(encoding), at_start_(encoding != Encoding::utf16le) {}

void TextDecoder::decode(std::string_view bytes, std::string& out) {
    std::size_t old = out.size();
    out.resize(old + max_output(bytes.size()));
    std::size_t n = decode(bytes.data(), bytes.size(), out.data() + old);
    out.resize(old + n);
}

void TextDecoder::finish(std::string& out) {
    char tail[16];
    std::size_t n = finish(tail);
    out.append(tail, n);
}

std::size_t TextDecoder::decode(const char* in, std::size_t n, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    char* o = encoding_ == Encoding::utf8 ? decode_utf8(p, n, out) : decode_utf16(p, n, out);
    return static_cast<std::size_t>(o - out);
}

std::size_t TextDecoder::finish(char* out) {
    char* o = out;
    if (high_) o = put(o, REPLACEMENT);
    if (held_bytes_) o = put(o, REPLACEMENT);
    high_ = 0;
    held_bytes_ = 0;
    return static_cast<std::size_t>(o - out);
}

char* TextDecoder::decode_utf16(const unsigned char* p, std::size_t n, char* o) {
    std::size_t i = 0;
    auto unit_at = [&](unsigned char a, unsigned char b) -> std::uint32_t {
        return big_endian_ ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
    };
    auto handle = [&](unsigned char a, unsigned char b) {
        if (at_start_) {
            at_start_ = false;
            if (encoding_ == Encoding::utf16) {
                if (a == 0xFE && b == 0xFF) {
                    big_endian_ = true;
                    return;
                }
                if (a == 0xFF && b == 0xFE) return;
            }
        }
        std::uint32_t u = unit_at(a, b);
        if (high_) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                o = put(o, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
                high_ = 0;
                return;
            }
            o = put(o, REPLACEMENT);
            high_ = 0;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            high_ = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            o = put(o, REPLACEMENT);
        } else {
            o = put(o, u);
        }
    };

    if (held_bytes_ == 1 && n > 0) {
        handle(held_[0], p[0]);
        held_bytes_ = 0;
        i = 1;
    }
    while (i + 1 < n) {
        const bool plain = !big_endian_ && !high_ && !at_start_;
#ifdef ORVANE_SSE2
        if (plain) {
            // Runs of ASCII, the bulk of any answer, sixteen code units at a time.
            const __m128i mask = _mm_set1_epi16(static_cast<short>(0xFF80));
            const __m128i zero = _mm_setzero_si128();
            while (i + 32 <= n) {
                __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
                __m128i high_bits = _mm_and_si128(_mm_or_si128(a, b), mask);
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(high_bits, zero)) != 0xFFFF) break;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
                o += 16;
                i += 32;
            }
        }
#endif
        // The next block one unit at a time (where the wide loop stopped), then back.
        for (int k = 0; k < 16 && i + 1 < n; ++k, i += 2) {
            if (p[i] < 0x80 && p[i + 1] == 0 && !big_endian_ && !high_ && !at_start_) {
                *o++ = static_cast<char>(p[i]);
            } else {
                handle(p[i], p[i + 1]);
            }
        }
        (void)plain;
    }
    if (i < n) {
        held_[0] = p[i];
        held_bytes_ = 1;
    }
    return o;
}

char* TextDecoder::decode_utf8(const unsigned char* p, std::size_t n, char* o) {
    std::size_t i = 0;
    auto step = [&](const unsigned char* s, std::size_t avail) -> std::size_t {
        if (at_start_) {
            // A UTF-8 byte-order mark at the very start is dropped.
            if (avail < 3 && avail > 0 && s[0] == 0xEF && (avail < 2 || s[1] == 0xBB)) return 0;
            at_start_ = false;
            if (avail >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) return 3;
        }
        return utf8_step(s, avail, o);
    };

    if (held_bytes_ > 0) {
        // Complete the held-back sequence with the first bytes of this input.
        unsigned char tmp[8];
        std::size_t held = static_cast<std::size_t>(held_bytes_);
        std::memcpy(tmp, held_, held);
        std::size_t take = n < 4 ? n : 4;
        std::memcpy(tmp + held, p, take);
        std::size_t used = step(tmp, held + take);
        if (used == 0) {
            // Still incomplete: everything is held (at most 3 bytes).
            std::memcpy(held_ + held, p, take);
            held_bytes_ = static_cast<int>(held + take);
            return o;
        }
        held_bytes_ = 0;
        i = used - held;
    }
    while (i < n) {
        if (!at_start_) {
            while (i + 8 <= n) {
                std::uint64_t v;
                std::memcpy(&v, p + i, 8);
                if (v & 0x8080808080808080ull) break;
                std::memcpy(o, p + i, 8);
                o += 8;
                i += 8;
            }
            while (i < n && p[i] < 0x80) *o++ = static_cast<char>(p[i++]);
            if (i >= n) break;
        }
        std::size_t used = step(p + i, n - i);
        if (used == 0) {
            held_bytes_ = static_cast<int>(n - i);
            std::memcpy(held_, p + i, n - i);
            return o;
        }
        i += used;
    }
    return o;
}

}  // namespace orvane
