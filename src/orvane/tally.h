// The Tally XML client: request documents for one TDL collection, sent with retries to
// Tally's XML server, answers read whole (`collection`) or streamed element by element in
// flat memory (`stream`), and the steps in between, each usable by itself: choosing the
// encoding, decoding, repairing what an XML parser would refuse, parsing.
#pragma once

#include <cstddef>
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
// them incrementally, cuts each piece after its last ">" so that no tag or reference is
// split between pieces cleaned apart, cleans and parses it, and delivers every element
// whose tag is `tag`, at any depth. `object_type` names the answer in parse failures.
// Nothing is read until the first next().
ElementStream iter_elements(std::unique_ptr<Reader> reader, std::string tag, std::string object_type,
                            std::size_t chunk_size = READ_SIZE);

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
