/*
 * Splits a tab-separated answer into rows of unescaped values in one pass, and offers the first
 * column and a strict number reader on top. tab_separated_lines runs on tab_separated_rows, so
 * both treat escapes and a missing last line feed alike.
 */
#include "orvane/sinks/clickhouse/answer.h"

#include <charconv>
#include <system_error>

namespace orvane::clickhouse {

std::vector<std::vector<std::string>> tab_separated_rows(std::string_view answer) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string value;
    bool open = false;  // a row has begun and has not ended yet
    for (std::size_t i = 0; i < answer.size(); ++i) {
        char c = answer[i];
        if (c == '\n') {
            // Ends the last value even when it is empty, so an empty line gives a row with one
            // empty value.
            row.push_back(std::move(value));
            value.clear();
            rows.push_back(std::move(row));
            row.clear();
            open = false;
            continue;
        }
        // Set for tabs as well, so a final "a" and tab without a line feed still gives a row of
        // two values, the second empty.
        open = true;
        if (c == '\t') {
            row.push_back(std::move(value));
            value.clear();
            continue;
        }
        // A backslash that ends the answer has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < answer.size()) {
            char e = answer[++i];
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case '0': value += '\0'; break;
                case 'a': value += '\a'; break;
                case 'v': value += '\v'; break;
                case 'e': value += '\x1b'; break;
                default: value += e; break;  // \\ \' \" and any other escaped character itself
            }
            continue;
        }
        value += c;
    }
    if (open) {
        row.push_back(std::move(value));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> tab_separated_lines(std::string_view answer) {
    std::vector<std::string> out;
    for (auto& row : tab_separated_rows(answer)) out.push_back(row.empty() ? std::string() : std::move(row.front()));
    return out;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that does not fit, so the end is checked too: "12x"
    // is refused, not read as 12.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace orvane::clickhouse
