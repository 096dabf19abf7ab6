// Readers of what ClickHouse answers in its default output, TabSeparated: values of a row
// apart at tabs, rows ended by line feeds, and inside values the escapes \\ \t \n and the
// like. Every answer the direct load reads goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::clickhouse {

// The rows of a TabSeparated answer, each as its values with the escapes undone. A last row
// without its line feed counts too; an empty answer has no rows.
std::vector<std::vector<std::string>> tab_separated_rows(std::string_view answer);

// The first value of every row.
std::vector<std::string> tab_separated_lines(std::string_view answer);

// A whole number as ClickHouse writes one (digits with an optional "-"), or nothing for any
// other text, a number beyond 64 bits included.
std::optional<std::int64_t> whole_number(std::string_view text);

}  // namespace orvane::clickhouse
