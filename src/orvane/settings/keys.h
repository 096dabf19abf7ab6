// The settings table: every field of the settings record, once, with its key, its kind, its
// default and what it means. Settings, SettingsValues, settings::make, settings::load and the
// README's settings table are all made from it (a test holds the README to it), so a new key is
// one line here, and its row in the README.
//
//     SETTING(field, Kind, "KEY", default, blank, meaning)
//
//   field    Settings::field() and SettingsValues::field; the lines' order is the order of
//            SettingsValues, which designated initializers follow, and the order in which load
//            checks and reads the keys (and the README lists them)
//   Kind     what the value is and how a settings file's text becomes it (settings/kinds.h);
//            WholeAtLeast<N> holds the minimum: a smaller value counts as N
//   "KEY"    the settings file's key and environment variable; nullptr for a field that load
//            derives itself. A key on two lines fills both fields from its one value, and the
//            README lists it once, with its first line.
//   default  the field's value where the key is not set, for load and make alike
//   blank    the README's default column where the default is empty ("(none)")
//   meaning  what the field holds: the README's meaning column (for a minimum the README adds
//            "; below N counts as N")
#pragma once

#define ORVANE_SETTINGS_TABLE(SETTING)                                                                              \
    SETTING(tally_url, Address, "TALLY_URL", "http://localhost:9000", "",                                           \
            "Tally's XML server; trailing `/` removed")                                                             \
    SETTING(companies, CompanyNames, "TALLY_COMPANY", {}, "(none)",                                                 \
            "companies to export, separated by `;` (`\\;` is a `;` inside a name, `\\\\` a backslash before one); "   \
            "`Name @ http://host:port` puts a company on a Tally of its own")                                       \
    SETTING(company_urls, CompanyAddresses, "TALLY_COMPANY", {}, "",                                                \
            "the address of the Tally of each company named with one")                                              \
    SETTING(from_date, IsoDate, "TALLY_FROM_DATE", std::nullopt, "(each company's first date)",                     \
            "first voucher date: `YYYY-MM-DD`, `YYYYMMDD` or an ISO week date (`2024-W14-1`, `2024-W14`)")          \
    SETTING(tally_timeout, Whole, "TALLY_TIMEOUT", 900, "", "seconds to wait for each Tally request")               \
    SETTING(chunk_days, WholeAtLeast<1>, "TALLY_CHUNK_DAYS", 7, "", "days of vouchers per request")                 \
    SETTING(clickhouse_url, Address, "CLICKHOUSE_URL", "", "(none)",                                                \
            "ClickHouse's HTTP interface, e.g. `https://ch.example.net:8443`; trailing `/` removed")                \
    SETTING(clickhouse_user, Text, "CLICKHOUSE_USER", "orvane", "", "ClickHouse user")                              \
    SETTING(clickhouse_password, Text, "CLICKHOUSE_PASSWORD", "", "(empty)", "ClickHouse password")                 \
    SETTING(clickhouse_database, Text, "CLICKHOUSE_DATABASE", "tally", "", "ClickHouse database")                   \
    SETTING(clickhouse_ssl_ca, Text, "CLICKHOUSE_SSL_CA", "", "(system roots)",                                     \
            "CA certificate file for HTTPS to ClickHouse")                                                          \
    SETTING(insert_chunk, WholeAtLeast<1>, "CLICKHOUSE_INSERT_CHUNK", 20000, "", "rows per insert")                 \
    SETTING(clickhouse_compression, CompressionMethod, "CLICKHOUSE_COMPRESSION", Compression::zstd, "",              \
            "insert bodies compressed with zstd (`on`, `zstd`) or gzip (`gzip`), or sent as plain JSON lines "     \
            "(`off`, `no`, `0`, `false`)")                                                                          \
    SETTING(log_dir, Path, nullptr, install_folder() / "logs", "", "the folder of orvane-export's log file")        \
    SETTING(log_name, Text, nullptr, "orvane", "",                                                                  \
            "the log file's name without `.log`: the settings file's name without its extension")                   \
    SETTING(views, Switch, "TALLY_VIEWS", true, "", "`off`, `no`, `0` or `false` switch the front end's views off")  \
    SETTING(tally_mode, Mode, "TALLY_MODE", TallyMode::full, "",                                                    \
            "`full` reads every company whole; `incremental` reads only what changed since the last run and "      \
            "carries the rest over (see Incremental runs)")
