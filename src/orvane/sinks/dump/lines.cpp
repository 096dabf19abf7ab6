/*
 * Finds a value by scanning the line from the left: member steps over quoted keys and their
 * values, counting until it reaches the wanted one, and returns a view into the caller's line.
 * text_of and date_of then turn that raw view into a value. The JSON parser runs only for strings
 * that hold a backslash.
 */
#include "orvane/sinks/dump/lines.h"

#include <nlohmann/json.hpp>

namespace orvane::jsonl {

namespace {

// The end of the JSON string that starts at `at` (its opening quote): one past its closing quote.
std::optional<std::size_t> string_end(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '"') return std::nullopt;
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // Steps over the escaped character, so the inner quote of "a\"b" does not end the
            // string.
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at;
}

}  // namespace

std::optional<std::string_view> member(std::string_view line, std::size_t index) {
    std::size_t at = skip_blanks(line, 0);
    if (at >= line.size() || line[at] != '{') return std::nullopt;
    ++at;
    for (std::size_t k = 0;; ++k) {
        at = skip_blanks(line, at);
        // The key is checked for form only and its name is never compared, so a changed column
        // order would silently give another column's value.
        auto key_end = string_end(line, at);
        if (!key_end) return std::nullopt;
        at = skip_blanks(line, *key_end);
        if (at >= line.size() || line[at] != ':') return std::nullopt;
        at = skip_blanks(line, at + 1);
        std::size_t value_at = at;
        if (at < line.size() && line[at] == '"') {
            auto end = string_end(line, at);
            if (!end) return std::nullopt;
            at = *end;
        } else {
            // Rows hold no objects or arrays: a number (or true, false, null) runs to the next
            // separator.
            while (at < line.size() && line[at] != ',' && line[at] != '}' && line[at] != ' ') ++at;
        }
        // With index 1, {"a": 1, "b": "x"} gives "x" with its quotes.
        if (k == index) return line.substr(value_at, at - value_at);
        at = skip_blanks(line, at);
        if (at >= line.size() || line[at] != ',') return std::nullopt;
        ++at;
    }
}

std::optional<std::string> text_of(std::string_view raw) {
    // The size check keeps a lone quote, which is both front and back, from passing.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    // The false turns exceptions off: a broken escape gives a discarded value.
    auto parsed = nlohmann::json::parse(raw, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string()) return std::nullopt;
    return parsed.get<std::string>();
}

std::optional<Date> date_of(std::string_view raw) {
    if (raw.size() != 12 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    return Date::parse_iso(raw.substr(1, 10));
}

}  // namespace orvane::jsonl
