// Text encodings at the simulator's edges: Tally reads requests in UTF-16 (with a byte-order
// mark) or UTF-8, and answers a UTF-16 request in UTF-16 little-endian without a mark.
#pragma once

#include <string>
#include <string_view>

namespace orvane::sim {

// Appends `utf8` as UTF-16LE code units. Bytes that are not valid UTF-8 become U+FFFD.
// The common all-ASCII run is widened in a tight loop: answers run to gigabytes and this
// is the last step before the socket.
void append_utf16le(std::string& out, std::string_view utf8);

// Decodes a request body: UTF-16 with either byte-order mark, UTF-16LE without one (second
// byte zero), else UTF-8 (a UTF-8 mark is dropped). Undecodable input becomes U+FFFD.
std::string decode_request(std::string_view bytes);

// UTF-16LE bytes (no mark) to UTF-8; used by tests and tools that read answers.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace orvane::sim
