// Pieces shared by the Tally client's source files only.
#pragma once

#include <string>
#include <string_view>

namespace orvane::detail {

// Tally's error text as quoted in a message: trimmed of whitespace at both ends, then cut
// to its first MAX_ERROR_TEXT characters.
std::string tally_error_text(std::string_view text);

}  // namespace orvane::detail
