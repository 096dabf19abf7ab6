// Text cut into lines at every kind of line break, so that a file written on any system, or
// with a stray form feed or Unicode separator, reads the same.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane::text {

// The bytes of the line break at text[i], or 0: "\r\n" (2), "\r", "\n", "\v", "\f", the
// separators U+001C-U+001E (1 each), NEL U+0085 (2) and the line and paragraph separators
// U+2028 and U+2029 (3).
std::size_t line_break_at(std::string_view text, std::size_t i);

// The lines of `text` without their breaks; the text after the last break is a line too
// (empty when the text ends with a break), so "" gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace orvane::text
