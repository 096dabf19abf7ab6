// The compression methods of ClickHouse's HTTP interface: request bodies arrive compressed
// as their Content-Encoding says, answers go out compressed as Accept-Encoding allows. The
// names, the order of preference and the refusals are those of a ClickHouse server.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "failure.h"

namespace chfront {

enum class Codec { none, gzip, deflate, brotli, xz, zstd, lz4, bz2, snappy };

// The method a Content-Encoding names, read as a server reads it (case does not matter;
// "", "auto" and "none" mean none). A name it does not know is refused with the
// server's NOT_IMPLEMENTED failure.
Codec request_codec(std::string_view content_encoding);

// The method a server answers with for an Accept-Encoding: the first of zstd, br, lz4,
// snappy, gzip, deflate, xz, bz2 that the header mentions anywhere; none otherwise.
Codec answer_codec(std::string_view accept_encoding);

// The Content-Encoding name of a method ("" for none).
std::string_view encoding_name(Codec codec);

// A body that does not decode fails with the failure a server reports for that method.
struct CodecError : std::runtime_error {
    explicit CodecError(Failure f) : std::runtime_error(f.message), failure(std::move(f)) {}
    Failure failure;
};

// Decodes a whole request body. Throws CodecError.
std::string decode(Codec codec, std::string_view data);

// Encodes a whole answer at `level` (http_zlib_compression_level; each method clamps it to
// its own range). Snappy answers are refused, as by a server, with CodecError.
std::string encode(Codec codec, std::string_view data, int level);

}  // namespace chfront
