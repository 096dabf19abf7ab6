// orvane-export: runs one export by hand or from a scheduler. The library does the work;
// this file reads the command line and the settings, sets up the log and the sink, and turns
// the outcome into an exit status.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/platform/process.h"
#include "orvane/run/dry_run_sink.h"
#include "orvane/run/export_run.h"
#include "orvane/run/status.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/dump/dump_sink.h"
#include "orvane/tables/catalogue.h"
#include "orvane/text/path.h"
#include "progress.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CHECKS_FAILED = 3;
constexpr int EXIT_PARTIAL = 4;

int exit_code(RunStatus status) {
    switch (status) {
        case RunStatus::ok:
            return EXIT_OK;
        case RunStatus::checks_failed:
            return EXIT_CHECKS_FAILED;
        case RunStatus::partial:
            return EXIT_PARTIAL;
        case RunStatus::failed:
        case RunStatus::cancelled:  // nothing of the run was swapped in, as for a failure
            return EXIT_FAILED;
    }
    return EXIT_FAILED;
}

constexpr const char* USAGE =
    "usage: orvane-export [--env FILE] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--only NAME]... "
    "[--full] [--dry-run | --dump DIR]\n";

constexpr const char* HELP =
    "\n"
    "Reads the books of the companies in the settings file from Tally and exports them as a\n"
    "full reload: the new data replaces the old as a whole, a failed run changes nothing, and a\n"
    "company that cannot be read keeps its data of the last successful run.\n"
    "\n"
    "  --env FILE      settings file of KEY=value lines (default .env); a relative name is\n"
    "                  looked up in the install folder. TALLY_ and CLICKHOUSE_ environment\n"
    "                  variables override it.\n"
    "  --from DATE     first voucher date, overriding TALLY_FROM_DATE\n"
    "  --to DATE       last date (default: today)\n"
    "  --only NAME     export only this configured company; may be repeated. The loaded\n"
    "                  companies left out keep their data of the last run.\n"
    "  --full          read every company in full, whatever TALLY_MODE says (TALLY_MODE=\n"
    "                  incremental reads only what changed since the last run)\n"
    "Without --dry-run or --dump the rows are loaded into ClickHouse (the CLICKHOUSE_ settings)\n"
    "through work tables that replace the live tables only once everything has been loaded.\n"
    "\n"
    "  --dry-run       read everything from Tally and count the rows; write nothing\n"
    "  --dump DIR      write DIR/{table}.jsonl for each of the 19 tables, one row per line,\n"
    "                  replaced as a set when the run finishes\n"
    "  --help          show this help\n"
    "  --version       show the version\n"
    "\n"
    "Log lines go to the terminal and to logs/NAME.log in the install folder, NAME being the\n"
    "settings file's name without its extension (orvane for .env).\n"
    "Exit status: 0 ok, 3 checks failed, 4 partial (a company kept its data of the last run),\n"
    "1 the run failed, 2 wrong usage or settings.\n";

struct Options {
    std::string env = ".env";
    std::optional<Date> from;
    std::optional<Date> to;
    std::vector<std::string> only;
    bool dry_run = false;
    bool full = false;
    std::optional<std::string> dump;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
};

std::optional<Date> read_date(const std::string& option, const std::string& text) {
    std::optional<Date> date = Date::parse_iso(text);
    if (!date) throw UsageError{option + ": not a date of the form YYYY-MM-DD: '" + text + "'"};
    return date;
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
            return argv[++i];
        };
        auto no_value = [&] {
            if (inline_value) throw UsageError{arg + " takes no value"};
        };
        if (arg == "--env") {
            o.env = value();
            if (o.env.empty()) throw UsageError{"--env needs a file name"};
        } else if (arg == "--from") {
            o.from = read_date(arg, value());
        } else if (arg == "--to") {
            o.to = read_date(arg, value());
        } else if (arg == "--only") {
            // An empty name would reach the run as a company that is not configured.
            o.only.push_back(value());
            if (o.only.back().empty()) throw UsageError{"--only needs a company name"};
        } else if (arg == "--dry-run") {
            no_value();
            o.dry_run = true;
        } else if (arg == "--full") {
            no_value();
            o.full = true;
        } else if (arg == "--dump") {
            if (o.dump) throw UsageError{"--dump given twice"};
            o.dump = value();
            if (o.dump->empty()) throw UsageError{"--dump needs a folder"};
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else {
            throw UsageError{"unknown argument '" + arg + "'"};
        }
    }
    if (o.help || o.version) return o;
    if (o.dry_run && o.dump) throw UsageError{"--dry-run and --dump exclude each other"};
    // Both dates typed in the wrong order would make an empty period, and a full reload of an
    // empty period replaces every voucher with none: a typing slip, not a wish.
    if (o.from && o.to && *o.from > *o.to)
        throw UsageError{"--from " + o.from->iso() + " is after --to " + o.to->iso()};
    return o;
}

// "2024-04-01 09:05:07 INFO message": the local time, the level and the message.
std::string log_line(Clock& clock, LogLevel level, const std::string& message) {
    return clock.now_local().iso() + " " + level_name(level) + " " + message;
}

int export_main(int argc, char** argv) {
    Options options;
    try {
        options = parse_args(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "orvane-export: %s\n%s", e.message.c_str(), USAGE);
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(USAGE, stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (options.version) {
        std::printf("orvane-export %s\n", ORVANE_VERSION);
        return EXIT_OK;
    }
    // Settings and the company choice are checked before anything is written, the log included.
    std::optional<Settings> loaded;
    try {
        // --full weighs as TALLY_MODE=full in the environment, above the settings file.
        Environment environment = settings::process_environment();
        if (options.full) environment.emplace_back("TALLY_MODE", "full");
        loaded = settings::load(options.env, environment);
    } catch (const Error& e) {
        std::fprintf(stderr, "orvane-export: %s\n", e.what());
        return EXIT_USAGE;
    }
    const Settings& settings = *loaded;
    const std::string settings_path = text::path_to_utf8(settings::env_path(options.env));
    try {
        // The run makes the same choice again; made here, a wrong one is a usage error.
        run_companies(settings, options.only, settings_path);
    } catch (const SyncError& e) {
        std::fprintf(stderr, "orvane-export: %s\n", e.what());
        return EXIT_USAGE;
    }

    Clock& clock = system_clock();
    Log log;
    // The ClickHouse client checks its settings before anything is read or written.
    std::unique_ptr<ClickHouse> clickhouse;
    if (!options.dry_run && !options.dump) {
        try {
            clickhouse = std::make_unique<ClickHouse>(settings, log, clock, settings_path);
        } catch (const ClickHouseError& e) {
            std::fprintf(stderr, "orvane-export: %s\n", e.what());  // names the settings file itself
            return EXIT_USAGE;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvane-export: %s (settings file %s)\n", e.what(), settings_path.c_str());
            return EXIT_USAGE;
        }
    }
    std::ofstream log_file;
    const std::filesystem::path log_path = settings.log_dir() / text::path_from_utf8(settings.log_name() + ".log");
    {
        std::error_code ec;
        std::filesystem::create_directories(settings.log_dir(), ec);
        log_file.open(log_path, std::ios::app | std::ios::binary);
        if (!log_file) {
            std::fprintf(stderr, "orvane-export: cannot open the log file %s\n", text::path_to_utf8(log_path).c_str());
            return EXIT_USAGE;
        }
    }
    log.attach([&](LogLevel level, const std::string& message) {
        log_file << log_line(clock, level, message) << '\n';
        log_file.flush();
    });
    Terminal terminal(stdout, is_terminal(stdout));
    Log::WriterId terminal_writer =
        log.attach([&](LogLevel level, const std::string& message) { terminal.line(log_line(clock, level, message)); });

    DryRunSink dry_run;
    std::unique_ptr<DumpSink> dump;
    Sink* destination = &dry_run;
    std::unique_ptr<ClickHouseSink> direct;
    if (options.dump) {
        dump = std::make_unique<DumpSink>(text::path_from_utf8(*options.dump));
        destination = dump.get();
    } else if (clickhouse) {
        // TALLY_VIEWS switches the salary lists derived in the database.
        direct = std::make_unique<ClickHouseSink>(*clickhouse, log, settings.views());
        destination = direct.get();
    }
    ProgressSink sink(*destination, terminal);

    RunResult result;
    try {
        result = run_export(settings, sink, log, options.from, options.to, options.only, clock);
    } catch (const std::exception& e) {
        std::string message = e.what();
        try {
            sink.abort(message);
        } catch (const std::exception& abort_failure) {
            log.error("could not drop the new data: %s", abort_failure.what());
        }
        terminal.clear();
        // The message goes to standard error; the log file gets it too, the terminal once.
        log.detach(terminal_writer);
        log.error("export failed: %s", message.c_str());
        std::fprintf(stderr, "orvane-export: %s\n", message.c_str());
        return exit_code(RunStatus::failed);
    }

    const RunStatus status = run_status(result.ok, result.kept);
    if (options.dry_run) {
        terminal.line("rows read (nothing written):");
        for (auto name : TABLES) {
            terminal.line(format("  %-28s %12lld", std::string(name).c_str(), static_cast<long long>(dry_run.count(name))));
        }
    } else if (options.dump) {
        log.info("dump written to %s", options.dump->c_str());
    } else {
        log.info("loaded into ClickHouse database %s", settings.clickhouse_database().c_str());
    }
    log.info("status: %s", status_word(status));
    return exit_code(status);
}

}  // namespace
}  // namespace orvane::cli

int main(int argc, char** argv) {
    // Arguments in UTF-8 on every system, the way the settings and the library take text (on
    // Windows argv would hold them in the ANSI code page).
    std::vector<std::string> args = orvane::platform::utf8_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (auto& arg : args) utf8_argv.push_back(arg.data());
    utf8_argv.push_back(nullptr);
    orvane::platform::use_utf8_console();
    try {
        return orvane::cli::export_main(static_cast<int>(args.size()), utf8_argv.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-export: %s\n", e.what());
        return 1;
    }
}
