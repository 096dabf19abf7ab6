#include "orvane/settings/settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "orvane/platform/process.h"

namespace orvane {

// ---------------------------------------------------------------------------
// UTF-8 and whitespace

namespace {

// Decodes one code point at text[i]; strict (no overlong forms, no surrogates, nothing
// above U+10FFFF). Gives false and leaves i for a byte that does not start a valid sequence.
bool decode(std::string_view text, std::size_t& i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
    return true;
}

// Offset of the first byte that is not valid UTF-8, or nothing.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        if (!decode(text, i, cp)) return i;
    }
    return std::nullopt;
}

// The characters that count as whitespace when a settings line or value is trimmed: the
// Unicode spaces and the line and information separators (U+001C to U+001F among them).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Characters that end a line besides the line feed and the carriage return.
bool is_line_break(char32_t c) {
    return c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string in_quotes(std::string_view value) {
    std::string out = "\"";
    out.append(value);
    out.push_back('"');
    return out;
}

}  // namespace

std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        char32_t cp;
        if (!decode(text, next, cp) || !is_space(cp)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        char32_t cp;
        if (!decode(text, next, cp) || next != end || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------
// Numbers and dates

std::optional<std::int64_t> parse_whole(std::string_view text) {
    std::string_view t = strip(text);
    bool negative = false;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    if (i == t.size()) return std::nullopt;
    // Accumulate as a negative number so that the most negative 64-bit value fits.
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool after_digit = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            // Only single underscores between two digits.
            if (!after_digit || i + 1 == t.size() || t[i + 1] < '0' || t[i + 1] > '9') return std::nullopt;
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
        after_digit = true;
    }
    if (!negative) {
        if (value == MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

namespace {

bool digits(std::string_view t, std::size_t from, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + len; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

std::optional<Date> week_date(int year, int week, int weekday) {
    if (year < 1 || year > 9999 || weekday < 1 || weekday > 7 || week < 1 || week > 53) return std::nullopt;
    Date jan1{year, 1, 1};
    if (week == 53) {
        // A year has 53 ISO weeks when it begins on a Thursday, or on a Wednesday in a leap year.
        int first = jan1.iso_weekday();
        bool leap = Date::days_in_month(year, 2) == 29;
        if (!(first == 4 || (first == 3 && leap))) return std::nullopt;
    }
    // 4 January always lies in week 1; week 1 starts on the Monday on or before it.
    Date jan4{year, 1, 4};
    std::int64_t monday1 = jan4.days() - (jan4.iso_weekday() - 1);
    Date d = Date::from_days(monday1 + (week - 1) * 7 + (weekday - 1));
    if (!Date::valid(d.year, d.month, d.day)) return std::nullopt;
    return d;
}

}  // namespace

std::optional<Date> parse_iso_date(std::string_view t) {
    int year = 0;
    if (t.size() < 7 || !digits(t, 0, 4, year)) return std::nullopt;
    bool dash = t[4] == '-';
    std::size_t pos = dash ? 5 : 4;
    if (t[pos] == 'W') {
        // YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD. "2024-W1" is seven characters, one short
        // of its week's two digits.
        int week = 0, weekday = 1;
        if (t.size() < pos + 3 || !digits(t, pos + 1, 2, week)) return std::nullopt;
        std::size_t rest = pos + 3;
        if (t.size() == rest) return week_date(year, week, weekday);
        if (dash) {
            if (t.size() != rest + 2 || t[rest] != '-') return std::nullopt;
            ++rest;
        } else if (t.size() != rest + 1) {
            return std::nullopt;
        }
        if (!digits(t, rest, 1, weekday)) return std::nullopt;
        return week_date(year, week, weekday);
    }
    int month = 0, day = 0;
    if (dash) {
        if (t.size() != 10 || t[7] != '-' || !digits(t, 5, 2, month) || !digits(t, 8, 2, day)) return std::nullopt;
    } else {
        if (t.size() != 8 || !digits(t, 4, 2, month) || !digits(t, 6, 2, day)) return std::nullopt;
    }
    if (!Date::valid(year, month, day)) return std::nullopt;
    return Date{year, month, day};
}

// ---------------------------------------------------------------------------
// Paths and the install folder

std::filesystem::path path_from_utf8(std::string_view text) {
    std::u8string u8(text.size(), u8'\0');
    for (std::size_t i = 0; i < text.size(); ++i) u8[i] = static_cast<char8_t>(text[i]);
    return std::filesystem::path(u8);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

namespace {
std::mutex install_mutex;
std::optional<std::filesystem::path> install_override;
}  // namespace

std::filesystem::path install_folder() {
    {
        std::lock_guard lock(install_mutex);
        if (install_override) return *install_override;
    }
    return platform::executable_path().parent_path().parent_path();
}

void set_install_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(install_mutex);
    install_override = std::move(folder);
}

namespace settings {

std::filesystem::path env_path(const std::string& env_file) {
    std::filesystem::path p = path_from_utf8(env_file);
    if (p.is_absolute()) return p;
    return install_folder() / p;
}

// ---------------------------------------------------------------------------
// The settings file

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
    std::map<std::string, std::string> values;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return values;

    if (std::filesystem::is_directory(path, ec)) {
        throw SettingsError("settings file " + path_to_utf8(path) + " is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("settings file " + path_to_utf8(path) + " cannot be read");
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (auto bad = invalid_utf8_at(text)) {
        throw SettingsError("settings file " + path_to_utf8(path) + " is not valid UTF-8 (byte " +
                            std::to_string(*bad) + ")");
    }
    std::string_view all = text;
    if (starts_with(all, "\xEF\xBB\xBF")) all.remove_prefix(3);

    auto take_line = [&](std::string_view line) {
        line = strip(line);
        if (line.empty() || line.front() == '#') return;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = strip(line.substr(0, eq));
        std::string_view value = strip(line.substr(eq + 1));
        // One pair of matching quotes around the whole value is dropped; nothing inside is
        // unescaped or trimmed.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        values[std::string(key)] = std::string(value);
    };

    std::size_t start = 0, i = 0;
    while (i < all.size()) {
        std::size_t at = i;
        char32_t cp = 0;
        decode(all, i, cp);  // valid: checked above
        if (cp == '\n' || cp == '\r' || is_line_break(cp)) {
            take_line(all.substr(start, at - start));
            if (cp == '\r' && i < all.size() && all[i] == '\n') ++i;
            start = i;
        }
    }
    take_line(all.substr(start));
    return values;
}

CompanyList parse_companies(std::string_view value) {
    CompanyList list;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = value.find(';', start);
        std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string_view name = piece, url;
        std::size_t at = piece.find(" @ ");
        if (at != std::string_view::npos) {
            name = piece.substr(0, at);
            url = piece.substr(at + 3);
        }
        name = strip(name);
        url = strip(url);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        if (!name.empty()) {
            list.companies.emplace_back(name);
            if (!url.empty()) list.company_urls[std::string(name)] = std::string(url);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return list;
}

// ---------------------------------------------------------------------------
// The record

Environment process_environment() { return platform::environment(); }

Settings make(const SettingsValues& v) {
    Settings s;
    if (v.tally_url) s.tally_url_ = *v.tally_url;
    if (v.companies) s.companies_ = *v.companies;
    if (v.company_urls) s.company_urls_ = *v.company_urls;
    if (v.from_date) s.from_date_ = *v.from_date;
    if (v.tally_timeout) s.tally_timeout_ = *v.tally_timeout;
    if (v.chunk_days) s.chunk_days_ = *v.chunk_days;
    if (v.clickhouse_url) s.clickhouse_url_ = *v.clickhouse_url;
    if (v.clickhouse_user) s.clickhouse_user_ = *v.clickhouse_user;
    if (v.clickhouse_password) s.clickhouse_password_ = *v.clickhouse_password;
    if (v.clickhouse_database) s.clickhouse_database_ = *v.clickhouse_database;
    if (v.clickhouse_ssl_ca) s.clickhouse_ssl_ca_ = *v.clickhouse_ssl_ca;
    if (v.insert_chunk) s.insert_chunk_ = *v.insert_chunk;
    s.log_dir_ = v.log_dir ? *v.log_dir : install_folder() / "logs";
    if (v.log_name) s.log_name_ = *v.log_name;
    if (v.views) s.views_ = *v.views;
    return s;
}

const std::string& tally_url(const Settings& settings, const std::string& company) {
    auto it = settings.company_urls().find(company);
    return it != settings.company_urls().end() ? it->second : settings.tally_url();
}

namespace {

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::int64_t whole_setting(const std::map<std::string, std::string>& values, const char* key, std::int64_t dflt) {
    auto it = values.find(key);
    if (it == values.end()) return dflt;
    auto n = parse_whole(it->second);
    if (!n) throw SettingsError(std::string(key) + " must be a whole number, not " + in_quotes(it->second));
    return *n;
}

// "accounts" for accounts.env and profiles/shop.env's "shop"; a leading dot starts no extension.
std::string log_name_of(const std::string& env_file) {
    std::string name = path_to_utf8(path_from_utf8(env_file).filename());
    if (name == ".env") return "orvane";
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
    return name;
}

// The keys that load reads; every other key of the file or the environment is ignored.
constexpr const char* READ_KEYS[] = {
    "TALLY_URL",      "TALLY_COMPANY",       "TALLY_FROM_DATE",     "TALLY_TIMEOUT",
    "TALLY_CHUNK_DAYS", "CLICKHOUSE_URL",    "CLICKHOUSE_USER",     "CLICKHOUSE_PASSWORD",
    "CLICKHOUSE_DATABASE", "CLICKHOUSE_SSL_CA", "CLICKHOUSE_INSERT_CHUNK", "TALLY_VIEWS",
};

}  // namespace

Settings load(const std::string& env_file) { return load(env_file, process_environment()); }

Settings load(const std::string& env_file, const Environment& environment) {
    std::filesystem::path path = env_path(env_file);
    std::error_code ec;
    if (env_file != ".env" && !std::filesystem::exists(path, ec)) {
        throw SettingsError("settings file " + path_to_utf8(path) + " not found");
    }
    std::map<std::string, std::string> values = read_env_file(path);
    for (const auto& [name, value] : environment) {
        if (!starts_with(name, "TALLY_") && !starts_with(name, "CLICKHOUSE_")) continue;
        values[name] = value;
    }
    // Everything read goes into JSON bodies, statements and messages, which are UTF-8. The
    // file is valid UTF-8 as a whole, so a value that is not came from the environment. Only
    // the keys that are read are checked: a variable of another name is ignored, whatever it
    // holds.
    for (const char* key : READ_KEYS) {
        auto it = values.find(key);
        if (it != values.end() && invalid_utf8_at(it->second)) {
            throw SettingsError(std::string("environment variable ") + key + " is not valid UTF-8");
        }
    }
    auto get = [&](const char* key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };

    SettingsValues v;
    v.tally_url = without_trailing_slashes(get("TALLY_URL") ? *get("TALLY_URL") : "http://localhost:9000");
    CompanyList list = parse_companies(get("TALLY_COMPANY") ? *get("TALLY_COMPANY") : "");
    v.companies = std::move(list.companies);
    v.company_urls = std::move(list.company_urls);
    if (const std::string* raw = get("TALLY_FROM_DATE")) {
        std::string_view text = strip(*raw);
        if (!text.empty()) {
            auto date = parse_iso_date(text);
            if (!date) throw SettingsError("TALLY_FROM_DATE must be a date (YYYY-MM-DD), not " + in_quotes(*raw));
            v.from_date = *date;
        }
    }
    v.tally_timeout = whole_setting(values, "TALLY_TIMEOUT", 900);
    v.chunk_days = std::max<std::int64_t>(1, whole_setting(values, "TALLY_CHUNK_DAYS", 7));
    v.clickhouse_url = without_trailing_slashes(get("CLICKHOUSE_URL") ? *get("CLICKHOUSE_URL") : "");
    if (const std::string* s = get("CLICKHOUSE_USER")) v.clickhouse_user = *s;
    if (const std::string* s = get("CLICKHOUSE_PASSWORD")) v.clickhouse_password = *s;
    if (const std::string* s = get("CLICKHOUSE_DATABASE")) v.clickhouse_database = *s;
    if (const std::string* s = get("CLICKHOUSE_SSL_CA")) v.clickhouse_ssl_ca = *s;
    // Rows per insert: the client cuts a table's rows into inserts of this many, and a chunk
    // of no rows never gets past the first row (it would send empty inserts without end). So,
    // as with the days per request, a value below 1 becomes 1.
    v.insert_chunk = std::max<std::int64_t>(1, whole_setting(values, "CLICKHOUSE_INSERT_CHUNK", 20000));
    if (const std::string* s = get("TALLY_VIEWS")) {
        std::string word(strip(*s));
        for (char& c : word) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        v.views = !(word == "off" || word == "no" || word == "0" || word == "false");
    }
    v.log_name = log_name_of(env_file);
    return make(v);
}

}  // namespace settings

}  // namespace orvane
