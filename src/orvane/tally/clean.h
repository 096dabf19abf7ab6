// The cleaning step of a Tally answer: repairs, in one pass and without a regular expression
// engine (it runs over every byte of every answer), what an XML parser would refuse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::tally {

// Tally's text repaired for an XML parser, in one pass:
//  - removes the characters XML forbids (the controls U+0000-U+0008, U+000B, U+000C,
//    U+000E-U+001F, the surrogates, U+FFFE, U+FFFF, anything beyond U+10FFFF), raw and as
//    references in every form: "&#4;", "&#04;", "&#x4;" and "&#x0004;" all go; tab, line feed
//    and carriage return stay in every form. Tally marks its reserved names with U+0004, so
//    "&#4;Primary" reads "Primary".
//  - rewrites the first colon of a prefixed tag name to "_" ("<UDF:NAME>" becomes
//    "<UDF_NAME>"): the prefix starts with an ASCII letter or "_" and goes on with letters
//    or digits of any script, "_", "." or "-"; an ASCII letter or "_" must follow the colon.
//    Add-ons send fields under prefixes that the answer never declares.
std::string clean(std::string_view text);
// The same over a buffer, which it shortens; returns the new length.
std::size_t clean_in_place(char* data, std::size_t size);

}  // namespace orvane::tally
