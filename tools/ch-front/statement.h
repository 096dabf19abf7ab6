// What the front needs to know of a statement's text before the engine runs it: its kind,
// the settings a SET changes, the output format it names. The formatted text comes from
// the engine's own parser (formatQuery), so the shapes read here are the parser's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chfront {

// The first word of a statement, upper-cased, after blanks and comments ("" when none).
std::string first_word(std::string_view sql);

struct SetItem {
    std::string name;
    std::string value;  // SQL text: "2", "'none'", "DEFAULT", "true"
};

// The items of a settings SET as the parser formats it ("SET a = 2, b = 'x'"); nullopt for
// any other statement, SET ROLE and SET DEFAULT ROLE among them.
std::optional<std::vector<SetItem>> set_items(std::string_view formatted);

// The text of an SQL value: a quoted string without its quotes and escapes, anything else
// as written.
std::string literal_text(std::string_view sql_value);

// The output format a formatted statement names in its FORMAT clause.
std::optional<std::string> format_clause(std::string_view formatted);

// The HTTP content type a server gives an answer in `format`.
std::string content_type_for(std::string_view format);

}  // namespace chfront
