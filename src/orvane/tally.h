// The Tally XML client: request documents for one TDL collection, sent with retries to
// Tally's XML server, answers read whole (`collection`) or streamed element by element in
// flat memory (`stream`), and the steps in between, each usable by itself: choosing the
// encoding, decoding, repairing what an XML parser would refuse, parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/element.h"
#include "orvane/text_decode.h"
#include "orvane/values.h"

namespace orvane {

class Clock;

// Bytes asked for per read of a streamed answer.
constexpr std::size_t READ_SIZE = 1048576;
// Attempts to send one request; the wait before attempt k+1 is 10 s times k.
constexpr int ATTEMPTS = 3;
constexpr double ATTEMPT_WAIT = 10.0;
// Longest Tally error text quoted in a message, in characters.
constexpr std::size_t MAX_ERROR_TEXT = 200;
// The name of every collection a request defines is this prefix and the object type.
constexpr std::string_view COLLECTION_PREFIX = "Orvane";

// ---------------------------------------------------------------------------
// Steps of the client

// Tally's text repaired for an XML parser, in one pass:
//  - removes the control characters U+0000-U+0008, U+000B, U+000C, U+000E-U+001F, raw and
//    as decimal references without leading zeros ("&#4;" goes, "&#x4;" and "&#04;" stay;
//    tab, line feed and carriage return stay in both forms). Tally marks its reserved
//    names with U+0004, so "&#4;Primary" reads "Primary".
//  - rewrites the first colon of a prefixed tag name to "_" ("<UDF:NAME>" becomes
//    "<UDF_NAME>"): the prefix starts with an ASCII letter or "_" and goes on with letters
//    or digits of any script, "_", "." or "-"; an ASCII letter or "_" must follow the colon.
//    Add-ons send fields under prefixes that the answer never declares.
std::string clean(std::string_view text);
// The same over a buffer, which it shortens; returns the new length.
std::size_t clean_in_place(char* data, std::size_t size);

// A whole answer that is not well-formed XML; what() is the parser's description
// ("no element found: line 1, column 0").
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The root element of a whole answer given as bytes: the encoding is chosen from the first
// two bytes, the body decoded (undecodable bytes become U+FFFD), cleaned and parsed as one
// document whose encoding is fixed to UTF-8 (a declaration naming UTF-16 does no harm).
// Throws XmlError.
Element parse(std::string_view content);

// A source of answer bytes: returns at most `size` bytes per read, 0 at the end. Any
// failure is thrown and passes through the stream unchanged.
class Reader {
public:
    virtual ~Reader() = default;
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// A one-pass sequence of the elements of one tag, parsed while the answer arrives.
// Move-only. The element next() gives stays valid until the following call, which drops
// it (children, text and attributes) so that memory stays flat. Destroying the stream
// closes its reader (and with it the connection), whether or not it was read to the end.
class ElementStream {
public:
    ElementStream(ElementStream&&) noexcept;
    ElementStream& operator=(ElementStream&&) noexcept;
    ~ElementStream();

    // The next element with the stream's tag, in the order of their end tags, or null
    // at the end of the answer. Throws TallyError:
    //  - "Tally error: {text}" where the answer holds a LINEERROR element (even an empty
    //    one), after the elements that ended before it;
    //  - "{object_type}: Tally sent XML that cannot be parsed ({parser message})" where the
    //    answer stops being well-formed XML or is not one complete document (empty, cut
    //    short), after the elements that ended before that point;
    //  - whatever the reader throws, unchanged.
    // After the end or a failure the reader is closed and next() gives null.
    const Element* next();

    // For iter_elements and Tally only.
    struct State;
    explicit ElementStream(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// The streaming parser over any reader: reads chunks of up to `chunk_size` bytes, decodes
// them incrementally, cuts the text so that no tag or reference is split between pieces
// cleaned apart (after its last ">", or wherever the pieces clean as the whole would),
// cleans and parses it, and delivers every element whose tag is `tag`, at any depth. `object_type` names the
// answer in parse failures. Nothing is read until the first next(). Memory stays flat
// whatever the answer holds: a token that does not end within 16 MB, and elements nested
// more than 10000 deep, fail the stream as XML that cannot be parsed.
ElementStream iter_elements(std::unique_ptr<Reader> reader, std::string tag, std::string object_type,
                            std::size_t chunk_size = READ_SIZE);

// ---------------------------------------------------------------------------
// The client

// A client of the Tally XML server at `url` (every request is POSTed to exactly that
// address) for one company (empty: Tally's current company). It keeps no connection
// between requests; its only changing state is the two counters of the last stream.
// Used by one thread at a time. Streams refer to their client, which must outlive them.
class Tally {
public:
    // Sends nothing. `timeout`: seconds allowed for connecting and for every single wait
    // for data. Waits between attempts and the idle time go through `clock`.
    Tally(std::string url, std::string company, std::int64_t timeout, Clock& clock);
    Tally(std::string url, std::string company, std::int64_t timeout);

    const std::string& url() const { return url_; }
    const std::string& company() const { return company_; }
    std::int64_t timeout() const { return timeout_; }

    // The root element of the whole answer for the collection of `object_type` with the
    // fields `fetch`, for the period from_date to to_date when from_date is given (then
    // to_date is given too). Sends at once. Throws TallyError:
    //  - "Tally at {url} did not answer: {kind}: {detail}" after three failed attempts,
    //  - "Tally stopped sending: {kind}: {detail}" when the body breaks off,
    //  - "{object_type}: Tally sent XML that cannot be parsed ({parser message})",
    //  - "{object_type}: Tally error: {text}" when a LINEERROR below the root has text.
    // Leaves last_bytes and last_wait alone.
    Element collection(const std::string& object_type, const std::string& fetch,
                       std::optional<Date> from_date = std::nullopt, std::optional<Date> to_date = std::nullopt);

    // The elements tagged `tag` (at any depth) of the answer for the same request, one at a
    // time while the answer arrives. Nothing is sent until the first next(); then
    // last_bytes is reset and the request sent. Failures as for collection, except that a
    // LINEERROR (even an empty one) gives "Tally error: {text}" (see ElementStream).
    ElementStream stream(const std::string& object_type, const std::string& fetch, const std::string& tag,
                         std::optional<Date> from_date = std::nullopt, std::optional<Date> to_date = std::nullopt);

    // Bytes of the body of the last streamed answer, as far as it was read.
    std::int64_t last_bytes() const { return last_bytes_; }
    // Seconds of the last stream spent waiting for Tally: sending (with the attempts and
    // the waits between them) and every read.
    double last_wait() const { return last_wait_; }

    // The request document as sent (UTF-16LE led by FF FE).
    std::string request(const std::string& object_type, const std::string& fetch, std::optional<Date> from_date,
                        std::optional<Date> to_date) const;

private:
    class TimedReader;
    struct Answer;
    // Sends a request document with its attempts; the answer's headers have arrived.
    std::unique_ptr<Answer> open(const std::string& document);

    std::string url_;
    std::string company_;
    std::int64_t timeout_;
    Clock* clock_;
    std::int64_t last_bytes_ = 0;
    double last_wait_ = 0.0;
};

// ---------------------------------------------------------------------------
// Dates and periods

// Eight digits, year, month, day: 20240401.
std::string tally_date(const Date& date);

// A run of calendar days; both ends belong to it.
struct Period {
    Date first;
    Date last;
    friend bool operator==(const Period&, const Period&) = default;
};

// From start to end cut at month ends: 15 Jan to 10 Mar gives 15-31 Jan, 1-29 Feb,
// 1-10 Mar. Empty when start is after end.
std::vector<Period> month_periods(const Date& start, const Date& end);
// From start to end in runs of `days` days (at least 1), the last one ending at end.
// Empty when start is after end.
std::vector<Period> day_periods(const Date& start, const Date& end, int days);

}  // namespace orvane
