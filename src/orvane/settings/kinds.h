// The kinds of settings in the settings table (settings/keys.h). A kind names the C++ type of
// its field (Type), reads the text of a settings file or environment variable into one (read,
// which throws SettingsError naming the key and quoting the text when it does not read), and
// shows a default as the README's table does (shown).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/values/date.h"

namespace orvane {

// How insert bodies travel to ClickHouse (CLICKHOUSE_COMPRESSION): compressed with zstd or
// gzip, or as plain JSON lines.
enum class Compression { off, gzip, zstd };

// How a run reads each company from Tally: everything (a full reload), or only what changed
// since the last successful run, carrying the rest over from the destination, with a result
// proven equal to a full reload's (or a full reload of that company when it cannot be).
enum class TallyMode { full, incremental };
// "full", "incremental".
const char* mode_name(TallyMode mode);

}  // namespace orvane

namespace orvane::settings {

// Text as it is written.
struct Text {
    using Type = std::string;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank);
};

// An address: text without the "/" at its end, so that paths can be appended.
struct Address {
    using Type = std::string;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank) { return Text::shown(value, blank); }
};

// A whole number as parse_whole reads it.
struct Whole {
    using Type = std::int64_t;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(Type value, const char* blank);
};

// A whole number of at least MINIMUM: a smaller one counts as MINIMUM.
template <std::int64_t MINIMUM>
struct WholeAtLeast {
    using Type = std::int64_t;
    static constexpr std::int64_t minimum = MINIMUM;
    static Type read(const char* key, const std::string& raw) {
        const Type value = Whole::read(key, raw);
        return value < MINIMUM ? MINIMUM : value;
    }
    static std::string shown(Type value, const char* blank) { return Whole::shown(value, blank); }
};

// On unless the value is off, no, 0 or false (in any case, blanks around).
struct Switch {
    using Type = bool;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(Type value, const char* blank);
};

// A compression method: zstd for on, yes, 1, true, zstd or nothing at all; gzip; off for off,
// no, 0, false or none (in any case, blanks around). Anything else does not read.
struct CompressionMethod {
    using Type = Compression;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(Type value, const char* blank);
};

// A date in any form Date::parse_iso8601 reads; an empty value is no date.
struct IsoDate {
    using Type = std::optional<Date>;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank);
};

// The names, and the addresses of the companies named with one, of a company list
// ("Acme Traders; Acme Exports @ http://localhost:9100/", see parse_companies).
struct CompanyNames {
    using Type = std::vector<std::string>;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank);
};
struct CompanyAddresses {
    using Type = std::map<std::string, std::string>;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank);
};

// `full` or `incremental`, in any case, blanks around; empty is `full`.
struct Mode {
    using Type = TallyMode;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(Type value, const char* blank);
};

// A folder or file, named in UTF-8.
struct Path {
    using Type = std::filesystem::path;
    static Type read(const char* key, const std::string& raw);
    static std::string shown(const Type& value, const char* blank);
};

// How SettingsValues holds a field of type T: std::optional<T>, nothing meaning "not given";
// a field that is optional already is held as it is (nothing: not given, the default stands).
template <class T>
struct Given {
    using Type = std::optional<T>;
};
template <class T>
struct Given<std::optional<T>> {
    using Type = std::optional<T>;
};

// What an accessor of Settings returns: numbers and switches by value, the rest by reference.
template <class T>
using Returned = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

// The minimum of a kind, or nothing.
template <class Kind>
constexpr std::optional<std::int64_t> minimum_of() {
    if constexpr (requires { Kind::minimum; }) {
        return Kind::minimum;
    } else {
        return std::nullopt;
    }
}

}  // namespace orvane::settings
