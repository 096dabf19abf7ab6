// Streamed input of the extractions: a one-pass sequence of elements, such as a Tally stream.
#pragma once

#include "orvane/tally/element.h"

namespace orvane::extract {

// Streamed input: a one-pass sequence of elements. next() gives the next element or null
// at the end; the element stays valid only until the following call. The streamed
// extractions finish with each element before they ask for the next one.

class ElementSource {
public:
    virtual const Element* next() = 0;

protected:
    ~ElementSource() = default;
};

// Adapts anything with `const Element* next()` (the Tally client's ElementStream) without
// copying it: `auto src = source_of(stream); vouchers(src, ...)`.
template <class Stream>
class SourceOf final : public ElementSource {
public:
    explicit SourceOf(Stream& stream) : stream_(stream) {}
    const Element* next() override { return stream_.next(); }

private:
    Stream& stream_;
};

template <class Stream>
SourceOf<Stream> source_of(Stream& stream) {
    return SourceOf<Stream>(stream);
}

}  // namespace orvane::extract
