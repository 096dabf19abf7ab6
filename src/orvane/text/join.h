// Joining texts for messages and reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// The items with `separator` between each two ("a; b; c"); "" for none.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace orvane::text
