// The schema statements file and the quoting of SQL literals.
#include "orvane/sinks/clickhouse/schema.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/settings/settings.h"
#include "orvane/text/lines.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"

namespace orvane::clickhouse {

// Turns O'Neil into 'O\'Neil'. Backslashes need doubling as well, since one at the end of the text
// would otherwise escape the closing quote. Other bytes, UTF-8 included, pass unchanged.
std::string quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    return out + "'";
}

std::vector<std::string> schema_statements(const std::string& filename) {
    std::filesystem::path path = install_folder() / "sql" / text::path_from_utf8(filename);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + text::path_to_utf8(path));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string sql = buffer.str();

    // Lines at every kind of line break (text/lines.h); whole-line comments go.
    const std::vector<std::string_view> lines = text::split_lines(sql);
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> statements;
    std::string current;
    for (const auto& line : lines) {
        std::size_t first = 0;
        while (first < line.size() && is_space(line[first])) ++first;
        // Only a line that starts with "--" after its indent is dropped. A comment behind SQL
        // stays in the statement, and a ";" before it does not end that statement.
        if (line.compare(first, 2, "--") == 0) continue;
        // A ";" followed on its line by nothing but whitespace ends a statement.
        std::size_t last = line.size();
        while (last > 0 && is_space(line[last - 1])) --last;
        // A ";" in the middle of a line does not split. One at the end of a line does, even inside
        // a string literal, so the file must not break a literal there.
        if (last > 0 && line[last - 1] == ';') {
            current += line.substr(0, last - 1);
            statements.push_back(current);
            current.clear();
        } else {
            current += line;
            current += '\n';
        }
    }
    // Keeps a last statement that has no ";". After a closing ";" this is just blank text, which
    // the loop below drops.
    statements.push_back(current);

    std::vector<std::string> out;
    for (const auto& statement : statements) {
        const std::string_view trimmed = text::trim_ascii(statement);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::map<std::string, std::string> table_definitions() {
    static constexpr std::string_view HEAD = "CREATE TABLE IF NOT EXISTS ";
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::map<std::string, std::string> out;
    for (auto& statement : schema_statements()) {
        // The match is exact in case and spacing, so a table created with other wording is not
        // listed.
        if (statement.compare(0, HEAD.size(), HEAD) != 0) continue;
        std::size_t end = HEAD.size();
        while (end < statement.size() && word(statement[end])) ++end;
        // No word character follows the head, as with a backquoted name, so there is no name to
        // file the statement under.
        if (end == HEAD.size()) continue;
        out[statement.substr(HEAD.size(), end - HEAD.size())] = statement;
    }
    return out;
}

}  // namespace orvane::clickhouse
