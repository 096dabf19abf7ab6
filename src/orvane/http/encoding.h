// Request bodies sent compressed, with the Content-Encoding that names the method: gzip
// (RFC 1952, through zlib) or zstd (RFC 8878). A body is compressed piece by piece as it is
// written, so that a large body's text is never held whole beside its compressed form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvane::http {

enum class Encoding { identity, gzip, zstd };

// The Content-Encoding header's value: "gzip", "zstd"; "" for identity.
const char* encoding_name(Encoding encoding);

// Levels that suit rows of JSON text: gzip's usual 6; zstd's 1, which compresses JSON lines
// as well as its higher levels here at a fraction of their time.
int default_level(Encoding encoding);

class BodyEncoder {
public:
    explicit BodyEncoder(Encoding encoding, int level);
    explicit BodyEncoder(Encoding encoding) : BodyEncoder(encoding, default_level(encoding)) {}
    ~BodyEncoder();
    BodyEncoder(BodyEncoder&&) noexcept;
    BodyEncoder& operator=(BodyEncoder&&) noexcept;

    Encoding encoding() const { return encoding_; }
    // The text appended so far: how much was given, and how much has come out compressed.
    std::size_t bytes_in() const { return bytes_in_; }
    // Appends text to the body. Throws std::runtime_error when the compressor fails.
    void append(std::string_view text);
    // Ends the body and hands it over; the encoder starts a new, empty body.
    std::string finish();

private:
    struct State;
    Encoding encoding_;
    int level_;
    std::size_t bytes_in_ = 0;
    std::string out_;
    std::unique_ptr<State> state_;
};

// `data` compressed whole.
std::string encode(Encoding encoding, std::string_view data, int level);

}  // namespace orvane::http
