// Writing Tally's XML: indented with CRLF and blanks as Tally does, text escaped, handed on
// in pieces of UTF-16LE so that an answer of any size never sits in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::sim {

class XmlOut {
public:
    // Receives each piece of UTF-16LE; false stops the answer (the client went away, or
    // a fault cuts it short).
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    explicit XmlOut(Sink sink, std::size_t piece = 256 * 1024);

    // "\r\n", `depth` blanks, then the text as it stands (already XML).
    void line(int depth, std::string_view raw);
    void open(int depth, std::string_view tag);
    void close(int depth, std::string_view tag);
    // <TAG TYPE="type">escaped value</TAG>; no TYPE attribute when type is empty.
    void field(int depth, std::string_view tag, std::string_view type, std::string_view value);
    // The same with a value that is already XML (a reserved-name mark, for one).
    void field_raw(int depth, std::string_view tag, std::string_view type, std::string_view raw);
    void raw(std::string_view text) { buf_.append(text); }
    void escaped(std::string_view text);  // text content or attribute value

    // Hands on what has been written once a piece is full; false once the sink refused.
    bool maybe_flush() { return buf_.size() < piece_ ? ok_ : flush(); }
    bool flush();
    bool ok() const { return ok_; }
    // Answer in a single-byte form instead of UTF-16, every character beyond ASCII a question
    // mark: what Tally does with a request that was not UTF-16.
    void set_single_byte() { single_byte_ = true; }
    // The first field written with the tag holds `text` (escaped) instead of its value: an
    // odd value where Tally's answers hold a regular one.
    void replace_first(std::string tag, std::string text) { replacements_.emplace_back(std::move(tag), std::move(text)); }
    // UTF-16 bytes handed to the sink so far.
    std::uint64_t bytes() const { return bytes_; }

private:
    void indent(int depth);
    // A field's indented start tag (with its TYPE attribute when given) and its end tag.
    void field_open(int depth, std::string_view tag, std::string_view type);
    void field_close(std::string_view tag);
    // The replacement text for a field of this tag, once; null when none is waiting.
    const std::string* replacement(std::string_view tag);

    Sink sink_;
    std::size_t piece_;
    std::string buf_, wide_;
    bool ok_ = true;
    bool single_byte_ = false;
    std::uint64_t bytes_ = 0;
    std::vector<std::pair<std::string, std::string>> replacements_;  // tag, text; "" tag once used
};

// Tally's value forms.
// Amount, credit positive with two places, from paise debit positive: 118000 -> "-1180.00".
void append_amount(std::string& out, std::int64_t debit_paise);
// Quantity from thousandths: " 10 Nos", " 12.500 Kgs", "(-)5 Nos" (Tally's form of a negative).
void append_quantity(std::string& out, std::int64_t milli, int decimals, std::string_view unit);
// Rate from paise per unit: "414.12/Nos".
void append_rate(std::string& out, std::int64_t paise, std::string_view unit);
// YYYYMMDD.
void append_date(std::string& out, int year, int month, int day);
// " 123": whole numbers carry a leading blank.
void append_number(std::string& out, std::int64_t value);

}  // namespace orvane::sim
