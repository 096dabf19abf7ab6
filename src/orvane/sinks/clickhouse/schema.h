// The tables of a direct load as sql/01_schema.sql in the install folder defines them, and
// the one way a text enters an SQL statement as a literal.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::clickhouse {

// A text as a single-quoted SQL string literal: backslashes doubled, single quotes as \'.
std::string quote(std::string_view value);

// The statements of sql/{filename} in the install folder: whole-line "--" comments dropped,
// split at each ";" that ends its line. Throws std::system_error when the file cannot be read.
std::vector<std::string> schema_statements(const std::string& filename = "01_schema.sql");
// Table name to its "CREATE TABLE IF NOT EXISTS {name} ..." statement (a later one wins).
std::map<std::string, std::string> table_definitions();

}  // namespace orvane::clickhouse
