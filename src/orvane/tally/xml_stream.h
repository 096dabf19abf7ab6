// Parsing Tally's answers: a whole answer into one Element tree, or a streamed answer element
// by element in flat memory, from any source of bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/tally/element.h"
#include "orvane/values/errors.h"

namespace orvane {

// A whole answer that is not well-formed XML; what() is the parser's description
// ("no element found: line 1, column 0").
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

}  // namespace orvane

namespace orvane::tally {

// Bytes asked for per read of a streamed answer.
constexpr std::size_t READ_SIZE = 1048576;

// The root element of a whole answer given as bytes: the encoding is chosen from the first
// two bytes, the body decoded (undecodable bytes become U+FFFD), cleaned and parsed as one
// document whose encoding is fixed to UTF-8 (a declaration naming UTF-16 does no harm).
// Throws XmlError.
Element parse(std::string_view content);

// The streaming parser over any reader: reads chunks of up to `chunk_size` bytes, decodes
// them incrementally, cuts the text so that no tag or reference is split between pieces
// cleaned apart (after its last ">", or wherever the pieces clean as the whole would),
// cleans and parses it, and delivers every element whose tag is `tag`, at any depth. `object_type` names the
// answer in parse failures. Nothing is read until the first next(). Memory stays flat
// whatever the answer holds: a token that does not end within 16 MB, and elements nested
// more than 10000 deep, fail the stream as XML that cannot be parsed.
ElementStream iter_elements(std::unique_ptr<Reader> reader, std::string tag, std::string object_type,
                            std::size_t chunk_size = READ_SIZE);

}  // namespace orvane::tally
