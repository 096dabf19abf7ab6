#include "orvane/sinks/upload/batch.h"

// The pieces of an upload session that need no server: gzip batches, session ids, and
// cutting texts to a number of characters.
#include <sodium.h>

#include <stdexcept>

#include "orvane/http/encoding.h"


namespace orvane {

std::string gzip(std::string_view data, int level) { return http::encode(http::Encoding::gzip, data, level); }


std::string new_session_id() {
    if (sodium_init() < 0) throw std::runtime_error("cannot start the random number source");
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant of RFC 4122
    static const char* hex = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(hex[b[i] >> 4]);
        id.push_back(hex[b[i] & 0x0F]);
    }
    return id;
}

}  // namespace orvane
