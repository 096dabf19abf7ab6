/*
 * Reads statement text with small scanners in place of a full parser. Where text is split, quoted
 * parts are stepped over as a unit, so commas, equals signs and brackets inside them do not count.
 * `first_word` copes with comments and free spacing, while `set_items` and `format_clause` lean on
 * the layout of formatted text. The values `set_items` returns are still SQL text; `literal_text`
 * is what takes off quotes and escapes.
 */
#include "statement.h"

#include <cctype>
#include <regex>

namespace chfront {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The end of the quoted text that starts at `at` (its closing quote's position + 1), with
// backslash escapes and doubled quotes inside.
std::size_t skip_quoted(std::string_view s, std::size_t at) {
    // The character at `at` is the quote looked for, so strings and quoted names work alike. Text
    // with no closing quote counts as quoted to its end.
    char quote = s[at];
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return s.size();
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::string first_word(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0 || sql[i] == '#') {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) return "";
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i);
            if (i == std::string_view::npos) return "";
            i += 2;
        } else {
            break;
        }
    }
    // A statement that opens with punctuation, such as "(SELECT 1)", gives an empty word.
    std::size_t end = i;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
    return upper(sql.substr(i, end - i));
}

std::optional<std::vector<SetItem>> set_items(std::string_view formatted) {
    if (!starts_with_nocase(formatted, "SET ")) return std::nullopt;
    std::string_view rest = formatted.substr(4);
    // These begin with SET too but change no settings. The blank in each prefix lets a name such
    // as role_x through.
    if (starts_with_nocase(rest, "ROLE ") || starts_with_nocase(rest, "DEFAULT ROLE ") ||
        starts_with_nocase(rest, "TRANSACTION "))
        return std::nullopt;
    std::vector<SetItem> items;
    std::size_t start = 0;
    // `depth` counts open brackets, so a comma inside them does not end an item: "a = [1, 2], b =
    // 3" gives a the value "[1, 2]" and b the value "3".
    int depth = 0;
    auto take = [&](std::size_t end) {
        std::string_view item = rest.substr(start, end - start);
        // The name is the text before the first " = " outside quotes: names come back-quoted
        // when they need it.
        std::size_t i = 0;
        while (i < item.size() && item[i] != '=') {
            if (item[i] == '`' || item[i] == '"') {
                i = skip_quoted(item, i);
            } else {
                ++i;
            }
        }
        std::string name = trim(item.substr(0, i));
        if (name.size() >= 2 && (name.front() == '`' || name.front() == '"')) name = literal_text(name);
        // Without a '=' the loop above runs to the item's end, and the bare name gets the value
        // "true".
        items.push_back({name, i < item.size() ? trim(item.substr(i + 1)) : std::string("true")});
    };
    for (std::size_t i = 0; i < rest.size();) {
        char c = rest[i];
        if (c == '\'' || c == '"' || c == '`') {
            i = skip_quoted(rest, i);
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            take(i);
            start = i + 1;
        }
        ++i;
    }
    // No comma follows the last item, so it is taken here.
    take(rest.size());
    return items;
}

std::string literal_text(std::string_view v) {
    if (v.size() < 2 || (v.front() != '\'' && v.front() != '`' && v.front() != '"') || v.back() != v.front())
        return std::string(v);
    char quote = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        char c = v[i];
        // The bound keeps the closing quote from being read as half of a doubled one. In 'it''s'
        // the quotes at positions 3 and 4 become one, giving it's.
        if (c == quote && i + 2 < v.size() && v[i + 1] == quote) {
            out += quote;
            ++i;
        } else if (c == '\\' && i + 2 < v.size()) {
            char e = v[++i];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'a': out += '\a'; break;
                case 'v': out += '\v'; break;
                case 'x':
                    // Both digits must lie before the closing quote: '\x41' gives 65, an 'A',
                    // while '\x4' has one digit and gives "x4".
                    if (i + 2 < v.size() - 1 && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
                        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                        i += 2;
                    } else {
                        out += e;
                    }
                    break;
                // Other escaped characters, the backslash and the quotes among them, stand for
                // themselves.
                default: out += e;
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> format_clause(std::string_view formatted) {
    // The clause must end the text, save for a SETTINGS list after it, so "SELECT 1 FORMAT JSON
    // SETTINGS a = 1" still gives JSON. The match is case sensitive, and the pattern is built
    // once, on the first call, as building a regex is slow.
    static const std::regex clause(R"(\sFORMAT\s+([A-Za-z0-9_]+)(\s+SETTINGS\s[\s\S]*)?\s*$)");
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(formatted.begin(), formatted.end(), m, clause)) return m[1].str();
    return std::nullopt;
}

std::string content_type_for(std::string_view format) {
    std::string f = upper(format);
    // rfind(x, 0) == 0 tests for a prefix, so one entry covers a family: "JSONEachRow" as well as
    // "JSON".
    if (f.rfind("JSON", 0) == 0 || f == "NDJSON") return "application/json; charset=UTF-8";
    if (f.rfind("TABSEPARATED", 0) == 0 || f.rfind("TSV", 0) == 0) return "text/tab-separated-values; charset=UTF-8";
    // A CSV name that contains WithNames, such as CSVWithNamesAndTypes, announces a header row.
    if (f.rfind("CSV", 0) == 0)
        return f.find("WITHNAMES") != std::string::npos ? "text/csv; charset=UTF-8; header=present"
                                                       : "text/csv; charset=UTF-8; header=absent";
    if (f == "XML") return "application/xml; charset=UTF-8";
    for (const char* binary : {"NATIVE", "ROWBINARY", "PARQUET", "ARROW", "ORC", "AVRO", "PROTOBUF", "MSGPACK",
                               "CAPNPROTO", "BSONEACHROW", "NPY"})
        if (f.rfind(binary, 0) == 0) return "application/octet-stream";
    // Formats not matched above, Pretty for one, are given as plain text.
    return "text/plain; charset=UTF-8";
}

}  // namespace chfront
