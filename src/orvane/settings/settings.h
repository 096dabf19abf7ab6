// The exporter's settings: one immutable record, made from a settings file of KEY=value lines
// overridden by TALLY_ and CLICKHOUSE_ environment variables (load), or from defaults and
// given values without any file (make).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/values/date.h"
#include "orvane/values/errors.h"

namespace orvane {

// A settings file or value that cannot be read. The message quotes the value or the path.
class SettingsError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "SettingsError"; }
};

// The values given to make: every field that is set is taken as it is; the others keep
// their defaults. Designated initializers read well: settings::make({.companies = {"Acme"}}).
struct SettingsValues {
    std::optional<std::string> tally_url{};
    std::optional<std::vector<std::string>> companies{};
    std::optional<std::map<std::string, std::string>> company_urls{};
    std::optional<Date> from_date{};  // not given: absent
    std::optional<std::int64_t> tally_timeout{};
    std::optional<std::int64_t> chunk_days{};
    std::optional<std::string> clickhouse_url{};
    std::optional<std::string> clickhouse_user{};
    std::optional<std::string> clickhouse_password{};
    std::optional<std::string> clickhouse_database{};
    std::optional<std::string> clickhouse_ssl_ca{};
    std::optional<std::int64_t> insert_chunk{};
    std::optional<std::filesystem::path> log_dir{};
    std::optional<std::string> log_name{};
    std::optional<bool> views{};
};

class Settings;
namespace settings {
// The record from the defaults and the values given. Checks and changes nothing.
Settings make(const SettingsValues& values = {});
}  // namespace settings

class Settings {
public:
    // Address of Tally's XML server, without a trailing "/".
    const std::string& tally_url() const { return tally_url_; }
    // The companies to export, in the order written, not de-duplicated.
    const std::vector<std::string>& companies() const { return companies_; }
    // Company name to the address of the Tally holding it, for companies not on tally_url.
    const std::map<std::string, std::string>& company_urls() const { return company_urls_; }
    // First voucher date to export; nothing means each company's first date of books.
    const std::optional<Date>& from_date() const { return from_date_; }
    // Seconds; the time-out of every request to Tally.
    std::int64_t tally_timeout() const { return tally_timeout_; }
    // Days of vouchers per request.
    std::int64_t chunk_days() const { return chunk_days_; }
    const std::string& clickhouse_url() const { return clickhouse_url_; }
    const std::string& clickhouse_user() const { return clickhouse_user_; }
    const std::string& clickhouse_password() const { return clickhouse_password_; }
    const std::string& clickhouse_database() const { return clickhouse_database_; }
    // CA certificate file for HTTPS to ClickHouse; empty means the system's trusted roots.
    const std::string& clickhouse_ssl_ca() const { return clickhouse_ssl_ca_; }
    // Rows per insert into ClickHouse.
    std::int64_t insert_chunk() const { return insert_chunk_; }
    // For the command-line front end only.
    const std::filesystem::path& log_dir() const { return log_dir_; }
    const std::string& log_name() const { return log_name_; }
    bool views() const { return views_; }

private:
    friend Settings settings::make(const SettingsValues& values);
    Settings() = default;

    std::string tally_url_ = "http://localhost:9000";
    std::vector<std::string> companies_;
    std::map<std::string, std::string> company_urls_;
    std::optional<Date> from_date_;
    std::int64_t tally_timeout_ = 900;
    std::int64_t chunk_days_ = 7;
    std::string clickhouse_url_;
    std::string clickhouse_user_ = "orvane";
    std::string clickhouse_password_;
    std::string clickhouse_database_ = "tally";
    std::string clickhouse_ssl_ca_;
    std::int64_t insert_chunk_ = 20000;
    std::filesystem::path log_dir_;
    std::string log_name_ = "orvane";
    bool views_ = true;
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

// "Acme Traders; Acme Exports @ http://localhost:9100/" into its companies and addresses.
CompanyList parse_companies(std::string_view value);

// The name itself when absolute, else that name inside the install folder.
std::filesystem::path env_path(const std::string& env_file);

// The address of the Tally that holds `company`.
const std::string& tally_url(const Settings& settings, const std::string& company);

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
