// UTF-8 text as UTF-16 bytes, for the peers that read UTF-16 (Tally takes its requests so).
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

enum class ByteOrder { little_endian, big_endian };

// The UTF-16 bytes of `utf8` in `order`, led by the byte-order mark U+FEFF when `mark`.
// Characters above U+FFFF become surrogate pairs; a byte that starts no character becomes
// U+FFFD.
std::string utf8_to_utf16(std::string_view utf8, ByteOrder order, bool mark);

}  // namespace orvane::text
