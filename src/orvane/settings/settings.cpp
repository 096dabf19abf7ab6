#include "orvane/settings/settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "orvane/platform/process.h"
#include "orvane/text/lines.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"

namespace orvane {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string in_quotes(std::string_view value) {
    std::string out = "\"";
    out.append(value);
    out.push_back('"');
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Numbers

std::optional<std::int64_t> parse_whole(std::string_view text) {
    std::string_view t = text::trim(text);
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

// ---------------------------------------------------------------------------
// The install folder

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
    std::filesystem::path p = text::path_from_utf8(env_file);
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
        throw SettingsError("settings file " + text::path_to_utf8(path) + " is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("settings file " + text::path_to_utf8(path) + " cannot be read");
    const std::string content(std::istreambuf_iterator<char>(in), {});
    if (auto bad = text::invalid_utf8_at(content)) {
        throw SettingsError("settings file " + text::path_to_utf8(path) + " is not valid UTF-8 (byte " +
                            std::to_string(*bad) + ")");
    }
    std::string_view all = content;
    if (starts_with(all, "\xEF\xBB\xBF")) all.remove_prefix(3);

    auto take_line = [&](std::string_view line) {
        line = text::trim(line);
        if (line.empty() || line.front() == '#') return;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        // One pair of matching quotes around the whole value is dropped; nothing inside is
        // unescaped or trimmed.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        values[std::string(key)] = std::string(value);
    };

    for (std::string_view line : text::split_lines(all)) take_line(line);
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
        name = text::trim(name);
        url = text::trim(url);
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
    std::string name = text::path_to_utf8(text::path_from_utf8(env_file).filename());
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
        throw SettingsError("settings file " + text::path_to_utf8(path) + " not found");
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
        if (it != values.end() && text::invalid_utf8_at(it->second)) {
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
        std::string_view text = text::trim(*raw);
        if (!text.empty()) {
            auto date = Date::parse_iso8601(text);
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
        std::string word(text::trim(*s));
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
