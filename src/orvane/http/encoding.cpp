#include "orvane/http/encoding.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace orvane::http {

const char* encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::identity: return "";
        case Encoding::gzip: return "gzip";
        case Encoding::zstd: return "zstd";
    }
    return "";
}

int default_level(Encoding encoding) {
    switch (encoding) {
        case Encoding::identity: return 0;
        case Encoding::gzip: return 6;
        case Encoding::zstd: return 1;
    }
    return 0;
}

struct BodyEncoder::State {
    z_stream z{};
    bool z_open = false;
    ZSTD_CCtx* zstd = nullptr;

    ~State() {
        if (z_open) deflateEnd(&z);
        if (zstd) ZSTD_freeCCtx(zstd);
    }
};

BodyEncoder::BodyEncoder(Encoding encoding, int level) : encoding_(encoding), level_(level) {}
BodyEncoder::~BodyEncoder() = default;
BodyEncoder::BodyEncoder(BodyEncoder&&) noexcept = default;
BodyEncoder& BodyEncoder::operator=(BodyEncoder&&) noexcept = default;

namespace {

// gzip through zlib: window bits 15 + 16 for the gzip wrapper of RFC 1952 (header and
// CRC-32 trailer) rather than zlib's own; memory level 8 is zlib's default.
void deflate_into(z_stream& z, std::string& out, std::string_view text, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    for (;;) {
        std::size_t had = out.size();
        std::size_t room = deflateBound(&z, z.avail_in) + 64;
        out.resize(had + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        z.avail_out = static_cast<uInt>(room);
        int rc = deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip compression failed");
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) return;
    }
}

void zstd_into(ZSTD_CCtx* ctx, std::string& out, std::string_view text, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    for (;;) {
        std::size_t had = out.size();
        std::size_t room = ZSTD_compressBound(in.size - in.pos) + ZSTD_CStreamOutSize();
        out.resize(had + room);
        ZSTD_outBuffer o{out.data() + had, room, 0};
        std::size_t left = ZSTD_compressStream2(ctx, &o, &in, mode);
        out.resize(had + o.pos);
        if (ZSTD_isError(left)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(left));
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
}

}  // namespace

void BodyEncoder::append(std::string_view text) {
    bytes_in_ += text.size();
    switch (encoding_) {
        case Encoding::identity:
            out_.append(text);
            return;
        case Encoding::gzip:
            if (!state_) state_ = std::make_unique<State>();
            if (!state_->z_open) {
                if (deflateInit2(&state_->z, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    throw std::runtime_error("cannot start gzip compression");
                state_->z_open = true;
            }
            deflate_into(state_->z, out_, text, Z_NO_FLUSH);
            return;
        case Encoding::zstd:
            if (!state_) state_ = std::make_unique<State>();
            if (!state_->zstd) {
                state_->zstd = ZSTD_createCCtx();
                if (!state_->zstd) throw std::runtime_error("cannot start zstd compression");
                ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_compressionLevel, level_);
            }
            zstd_into(state_->zstd, out_, text, ZSTD_e_continue);
            return;
    }
}

std::string BodyEncoder::finish() {
    switch (encoding_) {
        case Encoding::identity:
            break;
        case Encoding::gzip:
            if (!state_ || !state_->z_open) append({});
            deflate_into(state_->z, out_, {}, Z_FINISH);
            deflateReset(&state_->z);
            break;
        case Encoding::zstd:
            if (!state_ || !state_->zstd) append({});
            zstd_into(state_->zstd, out_, {}, ZSTD_e_end);  // the context starts the next frame afresh
            break;
    }
    bytes_in_ = 0;
    std::string body;
    body.swap(out_);
    return body;
}

std::string encode(Encoding encoding, std::string_view data, int level) {
    BodyEncoder encoder(encoding, level);
    encoder.append(data);
    return encoder.finish();
}

}  // namespace orvane::http
