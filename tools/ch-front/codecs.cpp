/*
 * Compresses and decompresses whole HTTP bodies in memory, with snappy decoded but refused for
 * encoding. request_codec or answer_codec turns a header into a Codec, and decode or encode
 * switches on it to reach the helper for that library. The stream decoders share one loop: enlarge
 * the output by step, let the library fill it, cut off what it left unused, repeat until the data
 * ends. Undecodable input leaves through fail as a CodecError with the method's own code and name.
 * Nothing is kept between calls.
 */
#include "codecs.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace chfront {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Being noreturn, it can end a branch or a switch case without a return after it.
[[noreturn]] void fail(int code, const char* name, std::string message) {
    throw CodecError(failure(code, name, std::move(message)));
}

// Output grows in steps of this much; bodies are whole chunks of rows, a few megabytes.
constexpr std::size_t step = 256 * 1024;

// gzip (window bits 31) or zlib (15), several members one after the other allowed.
std::string inflate_all(std::string_view data, int window_bits) {
    std::string out;
    // Zeroed fields make zlib use its own allocator and tell it that no input is set yet.
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) fail(354, "ZLIB_INFLATE_FAILED", "inflateInit failed: out of memory.");
    // Frees zlib's state on every way out, the exceptions thrown by fail included. It points at
    // the local z, so z must not be moved.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    // zlib declares the input pointer non-const but inflate does not write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    bool ended = false;
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        z.avail_out = static_cast<uInt>(step);
        int rc = inflate(&z, Z_NO_FLUSH);
        // Drops the part zlib did not fill: with 200,000 of the 262,144 bytes still free, 62,144
        // are kept.
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_END) {
            // The end of a member is the end of the body just when no input is left; otherwise
            // another member follows.
            if (z.avail_in == 0) {
                ended = true;
                break;
            }
            // Resets the decoder but leaves next_in and avail_in alone, so decoding goes on right
            // behind the finished member.
            inflateReset(&z);  // the next member
        } else if (rc == Z_OK) {
            // Both conditions are needed. With the input used up but the output full, zlib may
            // still hold decoded bytes, and another round has to fetch them.
            if (z.avail_in == 0 && z.avail_out > 0) break;  // the input ended inside a member
        } else if (rc == Z_BUF_ERROR) {
            break;  // no progress possible: the input ended
        } else {
            fail(354, "ZLIB_INFLATE_FAILED", std::string("inflate failed: ") + zError(rc) + ".");
        }
    }
    // Reached with `ended` false when the input ran out inside a member; a cut body is an error,
    // not a shorter result.
    if (!ended) fail(354, "ZLIB_INFLATE_FAILED", "inflate failed: unexpected end of compressed data.");
    return out;
}

std::string deflate_all(std::string_view data, int window_bits, int level) {
    z_stream z{};
    // Levels outside 1 to 9 move to the nearest end, so 0 becomes 1 and does not select zlib's
    // stored mode.
    if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail(354, "ZLIB_DEFLATE_FAILED", "deflateInit failed.");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
    // Asked after deflateInit2, since the bound depends on the window and header chosen there. It
    // is large enough for one deflate call to finish the whole stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out is the length really written, header and trailer included.
    out.resize(z.total_out);
    return out;
}

// Input pointer, input count and output pointer are all advanced by the decoder, so each round
// carries on where the last one stopped.
std::string brotli_decode(std::string_view data) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    std::string out;
    std::size_t in_left = data.size();
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        std::size_t out_left = step;
        auto* next = reinterpret_cast<uint8_t*>(out.data() + had);
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        out.resize(out.size() - out_left);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
        // The output step is full; the next round supplies another.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The decoder had the whole body from the first call, so a wish for more input means that
        // the body was cut short.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) fail(448, "BROTLI_READ_FAILED", "brotli decode error: unexpected end of data.");
        fail(448, "BROTLI_READ_FAILED",
             std::string("brotli decode error: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) + ".");
    }
    return out;
}

std::string brotli_encode(std::string_view data, int level) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // A size of 0 means that the library could not express a bound; the input size plus 1024
    // serves as the buffer then.
    std::string out(size == 0 ? data.size() + 1024 : size, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    std::size_t used = out.size();
    BrotliEncoderCompress(std::clamp(level, 0, 11), BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &used, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(used);
    return out;
}

std::string xz_decode(std::string_view data) {
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX sets no memory limit. LZMA_CONCATENATED makes the decoder carry on with further
    // streams after the first.
    if (lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
        fail(554, "LZMA_STREAM_DECODER_FAILED", "lzma_stream_decoder initialization failed.");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    std::string out;
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        s.next_out = reinterpret_cast<uint8_t*>(out.data() + had);
        s.avail_out = step;
        // With concatenated streams the decoder cannot know that the last one has ended until it
        // is told LZMA_FINISH; with LZMA_RUN alone it would not report the end.
        lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        out.resize(out.size() - s.avail_out);
        if (rc == LZMA_STREAM_END) break;
        // Covers truncated bodies too: once liblzma can make no more progress it returns
        // LZMA_BUF_ERROR, so no separate check for an early end is needed.
        if (rc != LZMA_OK)
            fail(554, "LZMA_STREAM_DECODER_FAILED", "lzma decoder finished with error: " + std::to_string(rc) + ".");
    }
    return out;
}

std::string xz_encode(std::string_view data, int level) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    // A write position that starts at 0 and ends as the length, unlike the capacity brotli_encode
    // passes in its `used`.
    std::size_t used = 0;
    lzma_easy_buffer_encode(static_cast<uint32_t>(std::clamp(level, 0, 9)), LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &used, out.size());
    out.resize(used);
    return out;
}

// Frames placed one after the other decode into one result, since the loop goes on while input
// remains.
std::string zstd_decode(std::string_view data) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    ZSTD_initDStream(stream.get());
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string out;
    std::size_t left = 0;  // 0 once a frame is complete and flushed
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        ZSTD_outBuffer o{out.data() + had, step, 0};
        // One number with three meanings: an error code, 0 for a completed frame, or a hint of how
        // much input is wanted next. The error test has to come before the others.
        left = ZSTD_decompressStream(stream.get(), &o, &in);
        out.resize(had + o.pos);
        if (ZSTD_isError(left))
            fail(561, "ZSTD_DECODER_FAILED", std::string("ZSTD stream decoding failed: error '") + ZSTD_getErrorName(left) + "'.");
        // A completely filled step may mean that more output is waiting inside the decoder, so
        // used-up input alone does not end the loop.
        if (in.pos == in.size && o.pos < o.size) break;  // all read and all handed out
    }
    if (left != 0) fail(561, "ZSTD_DECODER_FAILED", "ZSTD stream decoding failed: unexpected end of data.");
    return out;
}

std::string zstd_encode(std::string_view data, int level) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t used = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), std::clamp(level, 1, 22));
    // Errors come back in the same type as lengths, so the result is tested before it is used as a
    // size; an error gives an empty string.
    out.resize(ZSTD_isError(used) ? 0 : used);
    return out;
}

std::string lz4_decode(std::string_view data) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
        fail(618, "LZ4_DECODER_FAILED", "LZ4 failed create decompression context.");
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(raw, LZ4F_freeDecompressionContext);
    std::string out;
    const char* in = data.data();
    std::size_t in_left = data.size();
    // Starts non-zero, as no frame has been completed yet.
    std::size_t hint = 1;  // 0 once a frame is complete
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        std::size_t out_size = step;
        // In and out: the bytes offered before the call, the bytes consumed after it. out_size
        // works the same way for the output.
        std::size_t in_size = in_left;
        hint = LZ4F_decompress(ctx.get(), out.data() + had, &out_size, in, &in_size, nullptr);
        out.resize(had + out_size);
        if (LZ4F_isError(hint))
            fail(618, "LZ4_DECODER_FAILED", std::string("LZ4 decompression failed. Error: ") + LZ4F_getErrorName(hint) + ".");
        in += in_size;
        in_left -= in_size;
        // A full step may leave decoded data behind in the context, so the loop ends when the
        // input is gone and the step was not filled.
        if (in_left == 0 && out_size < step) break;
    }
    if (hint != 0) fail(618, "LZ4_DECODER_FAILED", "LZ4 decompression failed: unexpected end of data.");
    return out;
}

std::string lz4_encode(std::string_view data, int level) {
    LZ4F_preferences_t prefs{};
    prefs.compressionLevel = std::clamp(level, 1, 12);
    // The bound depends on the preferences, so it has to be given the same ones as the compression
    // below.
    std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
    std::size_t used = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    out.resize(LZ4F_isError(used) ? 0 : used);
    return out;
}

std::string bz2_decode(std::string_view data) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) fail(594, "BZIP2_STREAM_DECODER_FAILED", "bzip2 decoder init failed.");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
    s.next_in = const_cast<char*>(data.data());
    s.avail_in = static_cast<unsigned>(data.size());
    std::string out;
    for (;;) {
        std::size_t had = out.size();
        out.resize(had + step);
        s.next_out = out.data() + had;
        s.avail_out = static_cast<unsigned>(step);
        int rc = BZ2_bzDecompress(&s);
        out.resize(out.size() - s.avail_out);
        if (rc == BZ_STREAM_END) {
            if (s.avail_in == 0) break;
            // Another stream follows, as bzip2 writes for concatenated files.
            BZ2_bzDecompressEnd(&s);
            // Position and count are saved first because clearing s wipes them.
            const char* rest = s.next_in;
            unsigned left = s.avail_in;
            s = bz_stream{};
            BZ2_bzDecompressInit(&s, 0, 0);
            s.next_in = const_cast<char*>(rest);
            s.avail_in = left;
            continue;
        }
        if (rc != BZ_OK)
            fail(594, "BZIP2_STREAM_DECODER_FAILED", "bzip2 stream decoder failed: error code: " + std::to_string(rc) + ".");
        // Unused output room with no input left means that the stream stopped early; with the step
        // full, another round may still bring data.
        if (s.avail_in == 0 && s.avail_out > 0)
            fail(594, "BZIP2_STREAM_DECODER_FAILED", "bzip2 stream decoder failed: unexpected end of data.");
    }
    return out;
}

std::string bz2_encode(std::string_view data, int level) {
    // Room for data that grows when compressed: 1% and 600 bytes more, so 1,000,000 bytes get a
    // buffer of 1,010,600.
    auto bound = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::string out(bound, '\0');
    unsigned used = bound;
    BZ2_bzBuffToBuffCompress(out.data(), &used, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                             std::clamp(level, 1, 9), 0, 0);
    out.resize(used);
    return out;
}

// Hadoop's snappy framing, which a server reads for "snappy": blocks of a big-endian
// 32-bit uncompressed length, each made of pieces of a 32-bit compressed length and a raw
// snappy buffer until the block's length is reached.
std::string snappy_decode(std::string_view data) {
    // Reads four bytes, highest first: 00 01 00 02 gives 65,538. The bounds test comes before the
    // read, so a cut length field fails and is not read past the end.
    auto u32 = [&](std::size_t at) {
        if (at + 4 > data.size()) fail(638, "SNAPPY_UNCOMPRESS_FAILED", "hadoop snappy decode error: unexpected end of data.");
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
        return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    };
    std::string out;
    std::size_t at = 0;
    // Ends when the last block stops exactly at the end of the data; one to three stray bytes fail
    // in u32.
    while (at < data.size()) {
        std::size_t block = u32(at);
        at += 4;
        std::size_t done = 0;
        // A block of length 0 has no pieces, and the next block's length follows at once.
        while (done < block) {
            std::size_t piece = u32(at);
            at += 4;
            if (at + piece > data.size())
                fail(638, "SNAPPY_UNCOMPRESS_FAILED", "hadoop snappy decode error: unexpected end of data.");
            std::string part;
            if (!snappy::Uncompress(data.data() + at, piece, &part))
                fail(638, "SNAPPY_UNCOMPRESS_FAILED", "hadoop snappy decode error: invalid compressed data.");
            at += piece;
            // `at` moves by compressed bytes and `done` by uncompressed ones. A block of 100 might
            // take a piece that unpacks to 60 and another that unpacks to 40.
            done += part.size();
            out += part;
        }
    }
    return out;
}

}  // namespace

// The whole value has to be one name: "GZip" is accepted, a list such as "gzip, br" is refused.
// The message quotes the header as it was sent, not in lower case.
Codec request_codec(std::string_view content_encoding) {
    std::string m = lower(content_encoding);
    if (m == "gzip" || m == "gz") return Codec::gzip;
    if (m == "deflate") return Codec::deflate;
    if (m == "brotli" || m == "br") return Codec::brotli;
    if (m == "lzma" || m == "xz") return Codec::xz;
    if (m == "zstd" || m == "zst") return Codec::zstd;
    if (m == "lz4") return Codec::lz4;
    if (m == "bz2") return Codec::bz2;
    if (m == "snappy") return Codec::snappy;
    if (m.empty() || m == "auto" || m == "none") return Codec::none;
    throw CodecError(failure(codes::not_implemented, "NOT_IMPLEMENTED",
                             "Unknown compression method '" + std::string(content_encoding) +
                                 "'. Only 'auto', 'none', 'gzip', 'deflate', 'br', 'xz', 'zstd', 'lz4', 'bz2', 'snappy' "
                                 "are supported as compression methods."));
}

Codec answer_codec(std::string_view accept_encoding) {
    // A server looks for the names anywhere in the header, in this order.
    const std::pair<const char*, Codec> order[] = {{"zstd", Codec::zstd},   {"br", Codec::brotli}, {"lz4", Codec::lz4},
                                                   {"snappy", Codec::snappy}, {"gzip", Codec::gzip}, {"deflate", Codec::deflate},
                                                   {"xz", Codec::xz},       {"bz2", Codec::bz2}};
    // The order of the table decides, not that of the header: "gzip, deflate, br" gives brotli.
    // The search respects case and takes no account of q values.
    for (const auto& [name, codec] : order)
        if (accept_encoding.find(name) != std::string_view::npos) return codec;
    return Codec::none;
}

std::string_view encoding_name(Codec codec) {
    switch (codec) {
        case Codec::none: return "";
        case Codec::gzip: return "gzip";
        case Codec::deflate: return "deflate";
        case Codec::brotli: return "br";
        case Codec::xz: return "xz";
        case Codec::zstd: return "zstd";
        case Codec::lz4: return "lz4";
        case Codec::bz2: return "bz2";
        case Codec::snappy: return "snappy";
    }
    // For a value outside the enumeration; the switch has no default.
    return "";
}

std::string decode(Codec codec, std::string_view data) {
    // Without this the stream decoders would report an empty body as cut short.
    if (data.empty()) return {};  // an empty body stays empty, whatever it claims to be
    switch (codec) {
        case Codec::none: return std::string(data);
        // Adding 16 to zlib's window bits selects the gzip wrapper; plain 15 below expects the
        // zlib one.
        case Codec::gzip: return inflate_all(data, 15 + 16);
        case Codec::deflate: return inflate_all(data, 15);
        case Codec::brotli: return brotli_decode(data);
        case Codec::xz: return xz_decode(data);
        case Codec::zstd: return zstd_decode(data);
        case Codec::lz4: return lz4_decode(data);
        case Codec::bz2: return bz2_decode(data);
        case Codec::snappy: return snappy_decode(data);
    }
    return std::string(data);
}

// Empty data is not passed over as in decode: it goes through the compressor and comes out as a
// valid empty stream.
std::string encode(Codec codec, std::string_view data, int level) {
    switch (codec) {
        case Codec::none: return std::string(data);
        case Codec::gzip: return deflate_all(data, 15 + 16, level);
        case Codec::deflate: return deflate_all(data, 15, level);
        case Codec::brotli: return brotli_encode(data, level);
        case Codec::xz: return xz_encode(data, level);
        case Codec::zstd: return zstd_encode(data, level);
        case Codec::lz4: return lz4_encode(data, level);
        case Codec::bz2: return bz2_encode(data, level);
        case Codec::snappy:
            fail(codes::not_implemented, "NOT_IMPLEMENTED",
                 "Snappy write compression is only supported in framed mode (SET snappy_mode = 'framed').");
    }
    return std::string(data);
}

}  // namespace chfront
