// Elements already in memory (a parsed fixture's), handed to the streamed extractions in
// order, as a Tally stream would hand them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "orvane/extract/source.h"
#include "orvane/tally/element.h"

namespace orvane::testing {

class ListSource final : public extract::ElementSource {
public:
    explicit ListSource(std::vector<const Element*> elements) : elements_(std::move(elements)) {}
    const Element* next() override { return at_ < elements_.size() ? elements_[at_++] : nullptr; }

private:
    std::vector<const Element*> elements_;
    std::size_t at_ = 0;
};

}  // namespace orvane::testing
