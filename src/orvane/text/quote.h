// Names as they are quoted in messages.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// A company name as it stands in messages: in single quotes; in double quotes when it holds
// a single quote and no double quote; with both, in single quotes with \' inside. Backslashes
// are doubled and unprintable characters escaped (\t, \n, \r, \xHH). Call it as
// orvane::quoted: with a std::string argument, lookup also finds std::quoted.
std::string quoted(std::string_view name);

}  // namespace orvane
