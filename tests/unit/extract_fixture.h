// Small XML fixtures for the extraction tests, parsed by the Tally client's own parse, so
// that they read exactly as Tally's answers do (cleaning, reserved-name marks, UDF tags).
#pragma once

#include <string_view>

#include "orvane/tally/element.h"
#include "orvane/tally/xml_stream.h"
#include "support/list_source.h"

namespace orvane::test {

inline Element xml(std::string_view document) { return tally::parse(document); }

// The direct children of a fixture's root with the tag, as a streamed source would give them.
inline orvane::testing::ListSource children_of(const Element& root, std::string_view tag) {
    return orvane::testing::ListSource(root.children_tagged(tag));
}

}  // namespace orvane::test
