/*
 * Tells the user line by line whether an export could start, by trying the cheap parts of one. The
 * checks run in a fixed order: settings, each Tally address, then the one destination the options
 * choose. They share a single verdict that a failed line turns false for good, and a failure
 * seldom stops what follows, so one pass can show several problems. Lines go out through the
 * caller's callback as they arise, and the last one repeats the verdict that is returned. The
 * destination check leaves little behind: it makes a probe file or two small tables and then
 * removes them.
 */
#include "doctor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

#include "orvane/http/client.h"
#include "orvane/run/guards.h"
#include "orvane/run/tally_reads.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tally/client.h"
#include "orvane/tally/help.h"
#include "orvane/text/join.h"
#include "orvane/text/path.h"

namespace orvane::cli {

namespace fs = std::filesystem;

namespace {

// Seconds a check waits for Tally: long enough for a busy Tally to list its companies,
// short enough that nobody wonders whether the check hangs.
constexpr int TALLY_CHECK_TIMEOUT = 15;

const char* source_text(settings::Source source) {
    switch (source) {
        case settings::Source::environment:
            return "environment";
        case settings::Source::file:
            return "settings file";
        case settings::Source::nowhere:
            return "default";
    }
    // Reached only by a value outside the enumerators; leaving the switch without a default lets
    // the compiler warn when a new source is added.
    return "default";
}

// A company without an address of its own is shown by name alone, so a list may read "A; B @
// address", where A uses the general TALLY_URL.
std::string companies_text(const Settings& s) {
    std::vector<std::string> parts;
    for (const auto& name : s.companies()) {
        auto url = s.company_urls().find(name);
        parts.push_back(url == s.company_urls().end() ? name : name + " @ " + http::shown_url(url->second));
    }
    return text::join(parts, "; ");
}

// The folder a dump would be written to is usable when a file can be made in it, or, when it
// does not exist yet, in the nearest folder above it that does (the run creates the rest).
std::optional<std::string> not_writable(const fs::path& dir) {
    // The path is made absolute first, so that climbing from a relative folder such as "out/run"
    // reaches real parents instead of ending at an empty path. With "/data/out/run" where only
    // "/data" exists, the probe lands in "/data".
    std::error_code ec;
    fs::path probe_dir = fs::absolute(dir, ec);
    while (!probe_dir.empty() && !fs::exists(probe_dir, ec)) {
        // A root is its own parent; without this stop, a root that does not exist would keep the
        // loop going forever.
        if (probe_dir == probe_dir.parent_path()) break;
        probe_dir = probe_dir.parent_path();
    }
    // Catches a path that runs through an ordinary file: the climb stops at that file because it
    // exists, yet nothing can be created below it.
    if (!fs::is_directory(probe_dir, ec)) return text::path_to_utf8(probe_dir) + " is not a folder";
    const fs::path probe = probe_dir / ".orvane-export-check";
    {
        // The inner scope closes the file before it is removed, since Windows refuses to delete a
        // file that is still open.
        std::ofstream file(probe, std::ios::binary);
        if (!file) return "cannot create a file in " + text::path_to_utf8(probe_dir);
    }
    fs::remove(probe, ec);
    return std::nullopt;
}

}  // namespace

bool check_run(const Options& options, const Settings& settings, const Environment& environment,
               const std::string& settings_file, Clock& clock, const std::function<void(const CheckLine&)>& out) {
    bool ready = true;
    auto say = [&](bool ok, const std::string& text) {
        // Once false, the verdict stays false: a later good line cannot restore it.
        ready = ready && ok;
        out(CheckLine{ok, text});
    };

    // The settings and where each came from.
    std::error_code ec;
    // With the error code the test does not throw, and a path that cannot be examined counts as
    // not found, which is no problem in itself.
    const bool file_exists = fs::exists(settings::env_path(options.env), ec);
    say(true, "settings file " + settings_file + (file_exists ? "" : " (not found: environment and defaults only)"));
    auto value = [&](const char* key, const std::string& shown) {
        say(true, std::string("  ") + key + "=" + shown + " (" +
                      source_text(settings::source_of(key, options.env, environment)) + ")");
    };
    value("TALLY_URL", http::shown_url(settings.tally_url()));
    value("TALLY_COMPANY", companies_text(settings));
    value("TALLY_FROM_DATE", settings.from_date() ? settings.from_date()->iso() : "(each company's first date)");
    value("TALLY_TIMEOUT", std::to_string(settings.tally_timeout()));
    value("TALLY_CHUNK_DAYS", std::to_string(settings.chunk_days()));
    // Only a run that loads into ClickHouse needs these values, so a dry run or a dump does not
    // list them.
    if (!options.dry_run && !options.dump) {
        value("CLICKHOUSE_URL", http::shown_url(settings.clickhouse_url()));
        value("CLICKHOUSE_USER", settings.clickhouse_user());
        // Never the password itself.
        value("CLICKHOUSE_PASSWORD", settings.clickhouse_password().empty() ? "(empty)" : "(set)");
        value("CLICKHOUSE_DATABASE", settings.clickhouse_database());
        value("CLICKHOUSE_SSL_CA", settings.clickhouse_ssl_ca().empty() ? "(system roots)" : settings.clickhouse_ssl_ca());
        value("CLICKHOUSE_INSERT_CHUNK", std::to_string(settings.insert_chunk()));
        value("TALLY_VIEWS", settings.views() ? "on" : "off");
    }
    if (settings.companies().empty()) say(false, "PROBLEM: " + settings::unset_message("TALLY_COMPANY", options.env, environment));
    std::vector<std::string> unknown;
    for (const auto& name : options.only) {
        // Names must match exactly, including case and spaces.
        if (std::find(settings.companies().begin(), settings.companies().end(), name) == settings.companies().end())
            unknown.push_back(name);
    }
    if (!unknown.empty()) say(false, "PROBLEM: --only names companies not in TALLY_COMPANY: " + text::join(unknown, "; "));

    // Every Tally of the settings, once, with the companies expected there.
    std::map<std::string, std::vector<std::string>> by_url;
    // Keeps the addresses in the order the companies first mention them, which the map, sorted by
    // address, would lose.
    std::vector<std::string> urls;
    for (const auto& company : settings.companies()) {
        const std::string& url = settings::tally_url(settings, company);
        // Must come before the next line, whose lookup inserts the address and would make each one
        // look already seen.
        if (!by_url.count(url)) urls.push_back(url);
        by_url[url].push_back(company);
    }
    // With no companies configured, the general address is still asked, so the user can see which
    // names are open there.
    if (urls.empty()) urls.push_back(settings.tally_url());
    for (const std::string& url : urls) {
        std::vector<std::string> open;
        try {
            open = open_companies(url, TALLY_CHECK_TIMEOUT, clock, 1);
        } catch (const TallyUnreachable& e) {
            say(false, "PROBLEM: " + std::string(e.what()));
            const std::string last_step =
                "The address " + http::shown_url(url) + " is this PC (or the PC where Tally runs) and the port Tally listens on.";
            std::string help = tally::not_answering_help(tally::port_of(url), last_step);
            for (std::size_t at = 0; at < help.size();) {
                std::size_t end = help.find('\n', at);
                // On the last line `end` may be npos; the count is then larger than what remains,
                // and substr cuts it to the end of the text.
                say(false, "  " + help.substr(at, end - at));
                at = end == std::string::npos ? help.size() : end + 1;
            }
            continue;
        } catch (const TallyError& e) {
            say(false, "PROBLEM: Tally at " + http::shown_url(url) + " answered with an error: " + e.what());
            continue;
        }
        say(true, "Tally at " + http::shown_url(url) + ": answering, " + std::to_string(open.size()) +
                      (open.size() == 1 ? " company open" : " companies open"));
        // For the general address added above, this lookup creates an empty list, so each open
        // company is shown unmarked and none is missed.
        const auto& wanted = by_url[url];
        for (const auto& name : open) {
            const bool configured = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
            // An open company that is not configured is information only and leaves the verdict
            // alone.
            say(true, std::string(configured ? "  [x] " : "  [ ] ") + name);
        }
        for (const auto& name : wanted) {
            if (std::find(open.begin(), open.end(), name) != open.end()) continue;
            say(false, "PROBLEM: " + not_open_message(name, open));
        }
    }

    // The destination.
    if (options.dry_run) {
        // A dry run is tested first, so it wins over a dump folder given with it.
        say(true, "destination: none (--dry-run)");
    } else if (options.dump) {
        if (auto problem = not_writable(text::path_from_utf8(*options.dump))) {
            say(false, "PROBLEM: the dump folder " + *options.dump + " cannot be written: " + *problem);
        } else {
            say(true, "dump folder " + *options.dump + ": writable");
        }
    } else if (settings.clickhouse_url().empty()) {
        say(false, "PROBLEM: " + settings::unset_message("CLICKHOUSE_URL", options.env, environment));
    } else {
        Log quiet;
        try {
            ClickHouse ch(settings, quiet, clock, settings_file);
            // The first query of the check; if it fails, the outer handler reports it and the
            // table trial is skipped.
            const std::string version = ch.scalar("SELECT version()");
            say(true, "ClickHouse at " + http::shown_url(settings.clickhouse_url()) + ": version " + version + ", database " +
                          settings.clickhouse_database() + ", user " + settings.clickhouse_user());
            // What the load does, on two tables of its own: create them, swap them as the
            // load swaps its work tables in, drop them again.
            std::mt19937_64 random(std::random_device{}());
            // A random number from 0 to 999999999 makes it unlikely that two checks at once, or a
            // leftover table, share a name. The second name swaps the last letter:
            // "orvane_check_42_a" gives "orvane_check_42_b".
            const std::string a = "orvane_check_" + std::to_string(random() % 1000000000) + "_a";
            const std::string b = a.substr(0, a.size() - 1) + "b";
            try {
                for (const auto& t : {a, b}) ch.execute("CREATE TABLE " + t + " (x UInt8) ENGINE = MergeTree ORDER BY x");
                // EXCHANGE needs both tables to exist, and a database engine that supports it, so
                // this tests more than the user's rights.
                ch.execute("EXCHANGE TABLES " + a + " AND " + b);
                say(true, "  the user may create, exchange and drop tables in " + settings.clickhouse_database());
            } catch (const ClickHouseError& e) {
                say(false, "PROBLEM: the user cannot create and exchange tables in " + settings.clickhouse_database() +
                               ": " + e.what());
            }
            // Runs after a failed trial too, when one table may exist without the other; IF EXISTS
            // covers the missing one, and a try for each keeps a failed first drop from skipping
            // the second.
            for (const auto& t : {a, b}) {
                try {
                    ch.execute("DROP TABLE IF EXISTS " + t);
                } catch (const ClickHouseError&) {
                }
            }
        } catch (const std::exception& e) {
            const std::string what = e.what();
            // The missing database is recognised by ClickHouse's error name within the message, so
            // the message must keep that name for this advice to appear.
            if (what.find("UNKNOWN_DATABASE") != std::string::npos) {
                say(false, "PROBLEM: ClickHouse at " + http::shown_url(settings.clickhouse_url()) + " has no database " +
                               settings.clickhouse_database() + " (" + what + "); create it first (CREATE DATABASE " +
                               settings.clickhouse_database() + ") or name another in CLICKHOUSE_DATABASE");
            } else {
                say(false, "PROBLEM: ClickHouse at " + http::shown_url(settings.clickhouse_url()) + ": " + what);
            }
        }
        // Has its own try, so the schema file is checked even when the server could not be
        // reached.
        try {
            const auto definitions = clickhouse::table_definitions();
            say(true, "schema file: " + std::to_string(definitions.size()) + " table definitions");
        } catch (const std::exception& e) {
            say(false, "PROBLEM: the schema file: " + std::string(e.what()));
        }
    }
    // Passing the verdict itself as the line's state leaves it unchanged.
    say(ready, ready ? "ready: a run could start" : "not ready: a run could not start (see PROBLEM above)");
    return ready;
}

}  // namespace orvane::cli
