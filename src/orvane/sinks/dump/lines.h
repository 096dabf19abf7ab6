// Reading the dump's own JSON lines quickly: the raw value of one member of a line, by
// position, without building the row. The lines are the row encoding's (`{"name": value,
// ...}`, members in the table's column order), so a member's position is its column's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/values/date.h"

namespace orvane::jsonl {

// The raw JSON text of the value of member `index` (from 0) of a one-object line: a string
// with its quotes, a number as written. Nothing when the line has no such member.
std::optional<std::string_view> member(std::string_view line, std::size_t index);

// The text a raw JSON string stands for; nothing when `raw` is not a JSON string.
std::optional<std::string> text_of(std::string_view raw);

// The date of a raw JSON string "YYYY-MM-DD"; nothing for anything else.
std::optional<Date> date_of(std::string_view raw);

}  // namespace orvane::jsonl
