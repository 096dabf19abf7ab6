// Incremental decoding of a Tally answer's bytes to UTF-8.
//
// Tally answers in UTF-16 (little-endian, normally without a byte-order mark), but the
// client also copes with marked UTF-16 of either order and with UTF-8. Bytes that do not
// decode become U+FFFD; a character whose bytes are split between two chunks is held
// back until its rest arrives, so the result never depends on where the chunks were cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

enum class Encoding {
    utf8,
    // UTF-16 led by a byte-order mark (FF FE or FE FF) that chooses the byte order and
    // is not part of the text.
    utf16,
    // UTF-16 little-endian without a mark: what Tally sends.
    utf16le,
};

// "utf-8", "utf-16", "utf-16-le".
const char* encoding_name(Encoding encoding);

// The encoding of an answer from its first two bytes: FF FE or FE FF is marked UTF-16,
// a second byte 00 is unmarked UTF-16LE, anything else (and fewer than two bytes) UTF-8.
Encoding detect_encoding(std::string_view head);

class TextDecoder {
public:
    explicit TextDecoder(Encoding encoding);

    // Appends the UTF-8 text of `bytes` to `out`; an incomplete character at the end is
    // kept for the next call.
    void decode(std::string_view bytes, std::string& out);
    // The end of the input: a held-back incomplete character becomes U+FFFD.
    void finish(std::string& out);

    // The same into a caller's buffer, which must hold max_output(n) bytes (decode) or
    // MAX_FINISH bytes (finish); both return the bytes written.
    std::size_t decode(const char* in, std::size_t n, char* out);
    std::size_t finish(char* out);
    static std::size_t max_output(std::size_t n) { return 3 * n + 16; }
    static constexpr std::size_t MAX_FINISH = 16;

private:
    char* decode_utf16(const unsigned char* p, std::size_t n, char* out);
    char* decode_utf8(const unsigned char* p, std::size_t n, char* out);

    Encoding encoding_;
    bool big_endian_ = false;
    bool at_start_;               // a mark may still come
    int held_bytes_ = 0;          // bytes of an incomplete unit or sequence in held_
    unsigned char held_[4] = {};  // those bytes
    std::uint32_t high_ = 0;      // a UTF-16 high surrogate waiting for its low half
};

}  // namespace orvane
