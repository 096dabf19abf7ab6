// The exporter's settings: one immutable record, made from a settings file of KEY=value lines
// overridden by TALLY_ and CLICKHOUSE_ environment variables (load), or from defaults and
// given values without any file (make). Its fields, their keys, kinds and defaults are the
// lines of the settings table in settings/keys.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/settings/keys.h"
#include "orvane/settings/kinds.h"
#include "orvane/values/date.h"
#include "orvane/values/errors.h"

namespace orvane {

// A settings file or value that cannot be read. The message quotes the value or the path.
class SettingsError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "SettingsError"; }
};

// The values given to make, one field a line of the settings table (settings/keys.h): every
// field that is set is taken as it is; the others keep their defaults. Designated initializers
// read well: settings::make({.companies = {"Acme"}}).
struct SettingsValues {
#define ORVANE_SETTING(field, Kind, ...) settings::Given<settings::Kind::Type>::Type field{};
    ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING
};

class Settings;
namespace settings {
// The record from the defaults and the values given. Checks and changes nothing.
Settings make(const SettingsValues& values = {});
}  // namespace settings

// The record: one accessor a line of the settings table (settings/keys.h says what each holds),
// from tally_url() to views().
class Settings {
public:
#define ORVANE_SETTING(field, Kind, ...) \
    settings::Returned<settings::Kind::Type> field() const { return field##_; }
    ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING

private:
    friend Settings settings::make(const SettingsValues& values);
    Settings() = default;

#define ORVANE_SETTING(field, Kind, ...) settings::Kind::Type field##_{};
    ORVANE_SETTINGS_TABLE(ORVANE_SETTING)
#undef ORVANE_SETTING
};

// Environment variables as (name, value) pairs; see platform/process.h.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct CompanyList {
    std::vector<std::string> companies;
    std::map<std::string, std::string> company_urls;
};

namespace settings {

Environment process_environment();

// Reads the settings file env_path(env_file), lets TALLY_* and CLICKHOUSE_* variables of the
// environment override it (also with empty values) and derives every field. A missing ".env"
// is no failure; any other missing file is. Throws SettingsError for a missing named file, a
// file that is not UTF-8 or cannot be read, and values that do not read as their kind.
Settings load(const std::string& env_file = ".env");
Settings load(const std::string& env_file, const Environment& environment);

// Key to value of one settings file; empty when the file does not exist.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path);

// "Acme Traders; Acme Exports @ http://localhost:9100/" into its companies and addresses. A
// ";" inside a name is written with a backslash before it, and so is a backslash that stands
// before a ";" or another backslash: `Sharma \; Sons` names the company "Sharma ; Sons".
CompanyList parse_companies(std::string_view value);
// A company's name as an entry of that list: ";" and backslash escaped with a backslash.
std::string company_list_entry(std::string_view name);

// The name itself when absolute, else that name inside the install folder.
std::filesystem::path env_path(const std::string& env_file);

// The address of the Tally that holds `company`.
const std::string& tally_url(const Settings& settings, const std::string& company);

// A key of the settings table as the README's settings table shows it.
struct Key {
    const char* name;                     // "TALLY_CHUNK_DAYS"
    std::string shown_default;            // "`7`", or the table's blank text for an empty default
    std::optional<std::int64_t> minimum;  // a smaller value counts as this
    const char* meaning;
};
// Every key load reads, once each, in the table's order.
const std::vector<Key>& keys();

// Where load(env_file, environment) took a key's value from.
enum class Source { environment, file, nowhere };
Source source_of(const std::string& key, const std::string& env_file, const Environment& environment);

// The message for a key that must be set and gave nothing: it names where the value came
// from, and a settings file only when there is one: "{key} is not set in the settings file
// {path}", "{key} is empty in the settings file {path}", "{key} is set but empty in the
// environment, which overrides the settings file {path}" (or "... and there is no settings
// file {path}"), "{key} is not set: there is no settings file {path} and no {key} in the
// environment".
std::string unset_message(const std::string& key, const std::string& env_file, const Environment& environment);

}  // namespace settings

// The install folder: the parent of the folder holding the running program
// (<prefix>/bin/orvane-export gives <prefix>). Relative settings file names are looked up
// there, never in the working directory.
std::filesystem::path install_folder();
// Points install_folder elsewhere (tests, programs embedding the library); nothing (nullopt)
// restores the rule above.
void set_install_folder(std::optional<std::filesystem::path> folder);

// Whole numbers as settings write them: decimal digits with an optional sign, whitespace
// around, single underscores between digits ("1_000"). Nothing for anything else, and for
// numbers beyond 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text);

}  // namespace orvane
