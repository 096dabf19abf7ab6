#include "orvane/sinks/upload/batch.h"

// The pieces of an upload session that need no server: gzip batches, session ids, and
// cutting texts to a number of characters.
#include <sodium.h>
#include <zlib.h>

#include <stdexcept>



namespace orvane {

std::string gzip(std::string_view data, int level) {
    z_stream z{};
    // Window bits 15 + 16: the gzip wrapper of RFC 1952 (header and CRC-32 trailer) rather than
    // zlib's own; memory level 8 is zlib's default.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip compression");
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole stream, so one call with Z_FINISH completes it.
    int rc = deflate(&z, Z_FINISH);
    auto written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    out.resize(written);
    return out;
}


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
