// How the Tally client quotes Tally's own error texts in its messages (shared by its sources
// only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::tally {

// Longest Tally error text quoted in a message, in characters.
constexpr std::size_t MAX_ERROR_TEXT = 200;

// Tally's error text as quoted in a message: trimmed of the ASCII blanks at both ends, then
// cut to its first MAX_ERROR_TEXT characters (not bytes).
std::string error_text(std::string_view text);

}  // namespace orvane::tally
