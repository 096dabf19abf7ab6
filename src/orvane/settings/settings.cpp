/*
 * Reads a settings file of KEY=value lines, lays environment variables over it and turns the texts
 * into one typed record. Control runs from load through env_path and read_env_file to the read
 * function of a key's kind, and make then fills what was not given with defaults. The settings
 * table is expanded in make, keys and load, so these three stay in step with it. The shown
 * functions go the other way, from a typed value back to text. The install folder override is
 * shared by the whole process and sits behind a mutex.
 */
#include "orvane/settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "orvane/platform/process.h"
#include "orvane/text/join.h"
#include "orvane/text/lines.h"
#include "orvane/text/path.h"
#include "orvane/text/quote.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"

namespace orvane {

namespace {

// substr shortens the length to what is there, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A value in double quotes, cut as messages cut long values: "Aaaa…" (5000 characters).
std::string in_quotes(std::string_view value) {
    std::string shown = shown_value(value);
    std::string out = "\"";
    // Equal lengths are taken to mean that nothing was cut, so the value goes between the quotes
    // whole.
    if (shown.size() == value.size()) {
        out.append(value);
        out.push_back('"');
        return out;
    }
    // The last " (" is the one wanted, because the value's own text may hold others. The closing
    // quote goes in front of it, so that the note on the length stays outside the quotes.
    const std::size_t note = shown.rfind(" (");  // after the "…" that ends the cut value
    out.append(shown, 0, note);
    out.push_back('"');
    out.append(shown, note, std::string::npos);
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
    // Blank text and a sign on its own have no digits and are refused here, before the loop could
    // pass them as 0.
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
        // Tests before the multiplication whether value * 10 - digit stays at or above MIN.
        // Division rounds toward zero, which gives the lowest value still allowed. With
        // -922337203685477580 so far, an 8 gives exactly MIN, while a 9 moves the bound to
        // -922337203685477579 and is refused.
        if (value < (MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
        after_digit = true;
    }
    if (!negative) {
        // Without a minus sign this is 9223372036854775808, one more than the type holds, and
        // negating it would overflow.
        if (value == MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

// ---------------------------------------------------------------------------
// The install folder

namespace {
// Guards install_override; hold it for reading as well as for replacing.
std::mutex install_mutex;
std::optional<std::filesystem::path> install_override;
}  // namespace

std::filesystem::path install_folder() {
    {
        // The override is copied out under the lock, and the lock is released before the platform
        // is asked for the program's path.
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

// With the install folder /opt/orvane, "profiles/shop.env" becomes /opt/orvane/profiles/shop.env,
// while an absolute name comes back unchanged.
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
    // With an error code given, exists returns false instead of throwing, so a path that cannot be
    // examined also reads as a missing file.
    if (!std::filesystem::exists(path, ec)) return values;

    // A folder exists too, and on some systems it opens as a stream without an error, so it is
    // told apart before opening.
    if (std::filesystem::is_directory(path, ec)) {
        throw SettingsError("settings file " + text::path_to_utf8(path) + " is a folder");
    }
    // Binary mode keeps the bytes as they are on disk, so the byte offset in the message below is
    // the file's own.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("settings file " + text::path_to_utf8(path) + " cannot be read");
    const std::string content(std::istreambuf_iterator<char>(in), {});
    if (auto bad = text::invalid_utf8_at(content)) {
        // Where an editor shows it: the line, and the character within it (counted in code
        // points of the valid text before).
        std::size_t line = 1, column = 1;
        for (std::size_t at = 0; at < *bad;) {
            if (text::next_code_point(content, at) == U'\n') {
                ++line, column = 1;
            } else {
                ++column;
            }
        }
        char byte[8];
        // The cast matters where char is signed: 0xFF would otherwise widen to a negative int and
        // print as eight hex digits, too long for the buffer.
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(content[*bad]));
        throw SettingsError("settings file " + text::path_to_utf8(path) + " is not valid UTF-8 at line " +
                            std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
                            std::to_string(*bad) + ", " + byte + "); save it as UTF-8");
    }
    std::string_view all = content;
    // A byte order mark left in place could become part of the first key, which would then not be
    // found by its name.
    if (starts_with(all, "\xEF\xBB\xBF")) all.remove_prefix(3);

    auto take_line = [&](std::string_view line) {
        line = text::trim(line);
        // A "#" starts a comment at the head of a line only; in "A=1 # x" the value is "1 # x".
        if (line.empty() || line.front() == '#') return;
        // The first "=" separates key and value, so a value may hold further ones, as addresses
        // with a query do. A line without one is skipped silently.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        // One pair of matching quotes around the whole value is dropped; nothing inside is
        // unescaped or trimmed.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        // When a key is repeated in the file, its last line wins.
        values[std::string(key)] = std::string(value);
    };

    for (std::string_view line : text::split_lines(all)) take_line(line);
    return values;
}

namespace {

// The pieces of a company list: split at each ";" that no backslash escapes, with `\;` read
// as ";" and `\\` as one backslash (so that a name may end in one). Any other backslash
// stands for itself, so names with a backslash in them read as they always have.
std::vector<std::string> company_pieces(std::string_view value) {
    // Starting with one empty piece keeps back() valid from the first character on. Empty pieces
    // stay in the result and are dropped by parse_companies.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Both characters of an escape are consumed here, so an escaped ";" does not reach the
        // split below. A backslash at the very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == ';' || value[i + 1] == '\\')) {
            pieces.back().push_back(value[++i]);
        } else if (c == ';') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

}  // namespace

CompanyList parse_companies(std::string_view value) {
    CompanyList list;
    for (const std::string& whole : company_pieces(value)) {
        std::string_view piece = whole;
        std::string_view name = piece, url;
        // The blanks around "@" are part of the separator, so a name such as "a@b" stays whole.
        std::size_t at = piece.find(" @ ");
        if (at != std::string_view::npos) {
            name = piece.substr(0, at);
            url = piece.substr(at + 3);
        }
        name = text::trim(name);
        url = text::trim(url);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        // Pieces without a name are dropped, such as the one after a trailing ";". A name given
        // twice stays twice in companies, while its last address replaces the earlier one.
        if (!name.empty()) {
            list.companies.emplace_back(name);
            // A company without an address gets no entry, which is how tally_url knows to fall
            // back to the general address.
            if (!url.empty()) list.company_urls[std::string(name)] = std::string(url);
        }
    }
    return list;
}

// The inverse of company_pieces: the name A\;B is written A\\\;B, and reading that gives a
// backslash and a ";" again. Backslashes are doubled wherever they stand, so the result does not
// depend on what follows them.
std::string company_list_entry(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ';' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The kinds of settings

namespace {

std::string in_backquotes(std::string_view value) { return "`" + std::string(value) + "`"; }

}  // namespace

// The text is kept untrimmed; blanks inside quotes in the file, or in an environment variable, are
// part of the value.
Text::Type Text::read(const char*, const std::string& raw) { return raw; }

std::string Text::shown(const Type& value, const char* blank) { return value.empty() ? blank : in_backquotes(value); }

// Trailing slashes are dropped so that a path beginning with "/" can be appended without doubling
// it.
Address::Type Address::read(const char*, const std::string& raw) {
    std::string_view url = raw;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// An empty value is no number, so a key set to nothing fails here instead of taking its default.
// Range and minimum are not checked.
Whole::Type Whole::read(const char* key, const std::string& raw) {
    auto n = parse_whole(raw);
    if (!n) throw SettingsError(std::string(key) + " must be a whole number, not " + in_quotes(raw));
    return *n;
}

std::string Whole::shown(Type value, const char*) { return in_backquotes(std::to_string(value)); }

Switch::Type Switch::read(const char*, const std::string& raw) {
    std::string word(text::trim(raw));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Whatever is not one of these four words counts as on, an empty or misspelt value included.
    return !(word == "off" || word == "no" || word == "0" || word == "false");
}

std::string Switch::shown(Type value, const char*) { return value ? "`on`" : "`off`"; }

CompressionMethod::Type CompressionMethod::read(const char* key, const std::string& raw) {
    std::string word(text::trim(raw));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An empty value selects zstd. Unlike Switch, an unknown word is an error here.
    if (word.empty() || word == "on" || word == "yes" || word == "1" || word == "true" || word == "zstd") return Compression::zstd;
    if (word == "gzip") return Compression::gzip;
    if (word == "off" || word == "no" || word == "0" || word == "false" || word == "none") return Compression::off;
    throw SettingsError(std::string(key) + " must be on, off, zstd or gzip, not " + in_quotes(raw));
}

std::string CompressionMethod::shown(Type value, const char*) {
    switch (value) {
        case Compression::off: return "`off`";
        case Compression::gzip: return "`gzip`";
        // Shown as on, which read turns back into zstd.
        case Compression::zstd: return "`on`";
    }
    return "`on`";
}

IsoDate::Type IsoDate::read(const char* key, const std::string& raw) {
    const std::string_view date_text = text::trim(raw);
    // A blank value means no date and is not an error.
    if (date_text.empty()) return std::nullopt;
    auto date = Date::parse_iso8601(date_text);
    if (!date) throw SettingsError(std::string(key) + " must be a date (YYYY-MM-DD), not " + in_quotes(raw));
    return date;
}

std::string IsoDate::shown(const Type& value, const char* blank) { return value ? in_backquotes(value->iso()) : blank; }

// CompanyNames and CompanyAddresses parse the same kind of list and keep one half each, so one
// text can feed two fields.
CompanyNames::Type CompanyNames::read(const char*, const std::string& raw) { return parse_companies(raw).companies; }

std::string CompanyNames::shown(const Type& value, const char* blank) {
    if (value.empty()) return blank;
    std::vector<std::string> entries;
    // Names are escaped before joining, so a ";" inside a name is not taken for a separator when
    // the shown list is copied into a settings file.
    for (const std::string& name : value) entries.push_back(company_list_entry(name));
    return in_backquotes(text::join(entries, "; "));
}

CompanyAddresses::Type CompanyAddresses::read(const char*, const std::string& raw) {
    return parse_companies(raw).company_urls;
}

// Addresses are not rendered, whatever the value holds; the blank text stands in for them.
std::string CompanyAddresses::shown(const Type&, const char* blank) { return blank; }

Mode::Type Mode::read(const char* key, const std::string& raw) {
    std::string word(text::trim(raw));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "incremental") return TallyMode::incremental;
    // An empty value means full; other unknown words are refused.
    if (word == "full" || word.empty()) return TallyMode::full;
    throw SettingsError(std::string(key) + " must be full or incremental, not " + in_quotes(raw));
}

std::string Mode::shown(Type value, const char*) { return in_backquotes(mode_name(value)); }

Path::Type Path::read(const char*, const std::string& raw) { return text::path_from_utf8(raw); }

std::string Path::shown(const Type& value, const char* blank) {
    return value.empty() ? blank : in_backquotes(text::path_to_utf8(value));
}

// ---------------------------------------------------------------------------
// The record

namespace {

// A default of the table as the field's type ("{}" too).
template <class T>
T default_of(T value) {
    return value;
}

}  // namespace

Environment process_environment() { return platform::environment(); }

}  // namespace settings

const char* mode_name(TallyMode mode) {
    switch (mode) {
        case TallyMode::full: return "full";
        case TallyMode::incremental: return "incremental";
    }
    return "full";
}

namespace settings {

Settings make(const SettingsValues& v) {
    Settings s;
// A given value is taken even when it is empty, because the test is whether the field was set. The
// default goes through default_of since a bare "{}" cannot be an operand of the conditional
// operator.
#define ORVANE_SETTING(field, Kind, key, default_value, ...) \
    s.field##_ = v.field ? Kind::Type(*v.field) : default_of<Kind::Type>(default_value);
    ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING
    return s;
}

// Follows the precedence of load: a variable that is present wins, even with an empty value. The
// file is read afresh, so the SettingsErrors of read_env_file can come from here too.
Source source_of(const std::string& key, const std::string& env_file, const Environment& environment) {
    for (const auto& [name, value] : environment) {
        if (name == key) return Source::environment;
    }
    std::map<std::string, std::string> file = read_env_file(env_path(env_file));
    return file.count(key) ? Source::file : Source::nowhere;
}

// Expects a key whose value turned out empty or missing and does not check that itself; it only
// works out which source to name.
std::string unset_message(const std::string& key, const std::string& env_file, const Environment& environment) {
    const std::filesystem::path path = env_path(env_file);
    std::error_code ec;
    const bool file_exists = std::filesystem::exists(path, ec);
    const std::string file = text::path_to_utf8(path);
    switch (source_of(key, env_file, environment)) {
        case Source::environment:
            return key + " is set but empty in the environment, " +
                   (file_exists ? "which overrides the settings file " + file
                                : "and there is no settings file " + file);
        case Source::file:
            return key + " is empty in the settings file " + file;
        case Source::nowhere:
            break;
    }
    if (!file_exists) return key + " is not set: there is no settings file " + file + " and no " + key + " in the environment";
    return key + " is not set in the settings file " + file;
}

// The company must match its name in the list exactly. The result refers into the settings record,
// so the record has to outlive it.
const std::string& tally_url(const Settings& settings, const std::string& company) {
    auto it = settings.company_urls().find(company);
    return it != settings.company_urls().end() ? it->second : settings.tally_url();
}

const std::vector<Key>& keys() {
    // Built on the first call and kept for the life of the program, so references to it stay
    // valid; C++ makes this initialisation safe between threads.
    static const std::vector<Key> all = [] {
        std::vector<Key> out;
        auto add = [&](const char* name, auto shown_default, std::optional<std::int64_t> minimum, const char* meaning) {
            if (!name) return;  // a field load derives itself
            for (const Key& known : out) {
                // Compared as text, since two equal names need not share one pointer.
                if (std::string_view(known.name) == name) return;  // a key's second field
            }
            out.push_back(Key{name, shown_default(), minimum, meaning});
        };
// The default is passed as a function, so it is rendered just for the keys that are added, not for
// skipped fields.
#define ORVANE_SETTING(field, Kind, key, default_value, blank, meaning) \
    add(key, [] { return Kind::shown(default_of<Kind::Type>(default_value), blank); }, minimum_of<Kind>(), meaning);
        ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING
        return out;
    }();
    return all;
}

namespace {

// "accounts" for accounts.env and profiles/shop.env's "shop"; a leading dot starts no extension.
std::string log_name_of(const std::string& env_file) {
    std::string name = text::path_to_utf8(text::path_from_utf8(env_file).filename());
    // Tested on the file name alone, so a ".env" in another folder gives "orvane" as well.
    if (name == ".env") return "orvane";
    std::size_t dot = name.rfind('.');
    // Cuts the last extension: "a.b.env" gives "a.b". A name that begins with its one dot, or ends
    // in a dot, stays whole.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
    return name;
}

}  // namespace

Settings load(const std::string& env_file) { return load(env_file, process_environment()); }

Settings load(const std::string& env_file, const Environment& environment) {
    std::filesystem::path path = env_path(env_file);
    std::error_code ec;
    // The name is compared as written, so "./.env" counts as a named file and has to exist.
    if (env_file != ".env" && !std::filesystem::exists(path, ec)) {
        throw SettingsError("settings file " + text::path_to_utf8(path) + " not found");
    }
    std::map<std::string, std::string> values = read_env_file(path);
    // Runs after the file is read, so that variables replace its values.
    for (const auto& [name, value] : environment) {
        if (!starts_with(name, "TALLY_") && !starts_with(name, "CLICKHOUSE_")) continue;
        values[name] = value;
    }
    // Everything read goes into JSON bodies, statements and messages, which are UTF-8. The
    // file is valid UTF-8 as a whole, so a value that is not came from the environment. Only
    // the keys of the table are checked: a variable of another name is ignored, whatever it
    // holds.
    for (const Key& key : keys()) {
        auto it = values.find(key.name);
        if (it != values.end() && text::invalid_utf8_at(it->second)) {
            throw SettingsError(std::string("environment variable ") + key.name + " is not valid UTF-8");
        }
    }
    // Returns a pointer into values, which must not change while the table is read. Null means not
    // set, whereas a key set to nothing gives a pointer to an empty string and is still passed to
    // its kind.
    auto given = [&](const char* key) -> const std::string* {
        if (!key) return nullptr;
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };

    // Each key of the table in its order; a key that is not set leaves its field to make's
    // default.
    SettingsValues v;
// Two fields with the same key both get its text, each read by its own kind.
#define ORVANE_SETTING(field, Kind, key, ...) \
    if (const std::string* raw = given(key)) v.field = Kind::read(key, *raw);
    ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING
    v.log_name = log_name_of(env_file);
    return make(v);
}

}  // namespace settings

}  // namespace orvane
