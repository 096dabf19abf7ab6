// Names and values as they are quoted in messages and logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Characters of a value that a message or a log line shows at most: a value from outside
// (a name, a GUID, a narration) can be of any length, and one line of a log or of the
// terminal should not be megabytes long.
inline constexpr std::size_t SHOWN_CHARS = 200;

// A company name as it stands in messages: in single quotes; in double quotes when it holds
// a single quote and no double quote; with both, in single quotes with \' inside. Backslashes
// are doubled and unprintable characters escaped (\t, \n, \r, \xHH). A name of more than
// SHOWN_CHARS characters is cut to them, the quote closed after "…" and followed by its full
// length: 'Aaaa…' (5000 characters). Call it as orvane::quoted: with a std::string argument,
// lookup also finds std::quoted.
std::string quoted(std::string_view name);

// A value that a message shows without quotes (a ledger in a check line): as it is up to
// SHOWN_CHARS characters, beyond them cut, with "…" and its full length: "Aaaa… (5000
// characters)". A byte that starts no UTF-8 character counts as one.
std::string shown_value(std::string_view value);

}  // namespace orvane
