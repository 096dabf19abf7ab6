// Small helpers for tests that build Tally answers and compare parsed elements.
#pragma once

#include <string>
#include <string_view>

#include "orvane/tally/element.h"

namespace orvane::testing {

// UTF-8 text as UTF-16 little-endian bytes, optionally led by the mark FF FE.
std::string to_utf16le(std::string_view utf8, bool mark = false);
// The same big-endian, optionally led by FE FF.
std::string to_utf16be(std::string_view utf8, bool mark = false);

// An element and its subtree as one line of text, for comparing and for failure output:
// TAG[a="1" b="2"]"text"{CHILD...}; an absent text is left out.
std::string dump(const Element& element);

}  // namespace orvane::testing
