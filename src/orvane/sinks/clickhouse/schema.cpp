// The schema statements file and the quoting of SQL literals.
#include "orvane/sinks/clickhouse/schema.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/settings/settings.h"

namespace orvane::clickhouse {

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
    std::filesystem::path path = install_folder() / "sql" / path_from_utf8(filename);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path_to_utf8(path));
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    // Lines at every kind of line break (also form feeds, the separators \x1c to \x1e, NEL,
    // and the Unicode line and paragraph separators); whole-line comments go.
    auto line_break = [&](std::size_t i) -> std::size_t {  // its length at i, 0 when none
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return 3;
        return 0;
    };
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = line_break(i)) {
            lines.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> statements;
    std::string current;
    for (const auto& line : lines) {
        std::size_t first = 0;
        while (first < line.size() && is_space(line[first])) ++first;
        if (line.compare(first, 2, "--") == 0) continue;
        // A ";" followed on its line by nothing but whitespace ends a statement.
        std::size_t last = line.size();
        while (last > 0 && is_space(line[last - 1])) --last;
        if (last > 0 && line[last - 1] == ';') {
            current += line.substr(0, last - 1);
            statements.push_back(current);
            current.clear();
        } else {
            current += line;
            current += '\n';
        }
    }
    statements.push_back(current);

    std::vector<std::string> out;
    for (auto& s : statements) {
        std::size_t a = s.find_first_not_of(" \t\r\n\f\v");
        if (a == std::string::npos) continue;
        std::size_t b = s.find_last_not_of(" \t\r\n\f\v");
        out.push_back(s.substr(a, b - a + 1));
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
        if (statement.compare(0, HEAD.size(), HEAD) != 0) continue;
        std::size_t end = HEAD.size();
        while (end < statement.size() && word(statement[end])) ++end;
        if (end == HEAD.size()) continue;
        out[statement.substr(HEAD.size(), end - HEAD.size())] = statement;
    }
    return out;
}

}  // namespace orvane::clickhouse
