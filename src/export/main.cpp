// orvane-export: runs one export by hand or from a scheduler. The library does the work;
// this file reads the command line and the settings, sets up the log and the sink, and turns
// the outcome into a summary, a JSON report and an exit status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doctor.h"
#include "interrupt.h"
#include "log_file.h"
#include "options.h"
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
#include "report.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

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

// "2024-04-01 09:05:07 INFO message": the local time, the level and the message.
std::string log_line(Clock& clock, LogLevel level, const std::string& message) {
    return clock.now_local().iso() + " " + level_name(level) + " " + message;
}

// The command line as a person would type it again: arguments with blanks or quotes quoted.
std::string command_line(const std::vector<std::string>& args) {
    std::string out = "orvane-export";
    for (const auto& arg : args) {
        bool plain = !arg.empty() && arg.find_first_of(" \t'\"\\") == std::string::npos;
        out += " " + (plain ? arg : "'" + arg + "'");
    }
    return out;
}

// What an interrupt does besides ending the process; set once the run has something to
// clean up (before that, Ctrl-C just ends it).
std::mutex interrupt_mutex;
std::function<void(int)> interrupt_action;

void when_interrupted(std::function<void(int)> action) {
    std::lock_guard lock(interrupt_mutex);
    interrupt_action = std::move(action);
}

void watch_interrupts() {
    on_interrupt([](int status) {
        std::lock_guard lock(interrupt_mutex);
        if (interrupt_action) interrupt_action(status);
    });
}

class Export {
public:
    explicit Export(std::vector<std::string> args) : args_(std::move(args)) {}
    int run();

private:
    // A failure before the run starts: its message on standard error (and the JSON report).
    int refuse(int status, const std::string& message);
    void attach_writers();
    // The summary or the JSON report, and the hints for Tallys that did not answer.
    int finish(RunReport report, const std::vector<std::string>& unreachable);

    std::vector<std::string> args_;
    Options options_;
    Clock& clock_ = system_clock();
    Log log_;
    LogFile log_file_;
    std::string settings_path_;
    std::unique_ptr<Terminal> terminal_;
    Log::WriterId terminal_writer_ = 0;
    bool terminal_attached_ = false;
};

int Export::refuse(int status, const std::string& message) {
    std::fprintf(stderr, "orvane-export: %s\n", message.c_str());
    if (status == EXIT_USAGE && !options_.json) std::fputs(USAGE, stderr);
    if (options_.json) {
        RunReport report;
        report.status = status == EXIT_USAGE ? "wrong_usage" : "failed";
        report.exit_code = status;
        report.error = message;
        report.settings_file = settings_path_;
        std::printf("%s\n", json_report(report).c_str());
    }
    return status;
}

void Export::attach_writers() {
    log_.attach([this](LogLevel level, const std::string& message) {
        log_file_.stream << log_line(clock_, level, message) << '\n';
        log_file_.stream.flush();
    });
    // With --json standard output carries the report alone, so the lines go to standard error.
    std::FILE* out = options_.json ? stderr : stdout;
    terminal_ = std::make_unique<Terminal>(out, !options_.json && !options_.quiet && is_terminal(out));
    const bool quiet = options_.quiet;
    terminal_writer_ = log_.attach([this, quiet](LogLevel level, const std::string& message) {
        if (quiet && level == LogLevel::info) return;
        terminal_->line(log_line(clock_, level, message));
    });
    terminal_attached_ = true;
}

int Export::run() {
    try {
        options_ = parse_args(args_);
    } catch (const UsageError& e) {
        // --json may stand anywhere, also after the mistake.
        for (const auto& a : args_) options_.json = options_.json || a == "--json";
        return refuse(EXIT_USAGE, e.message);
    }
    if (options_.help) {
        std::fputs(USAGE, stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (options_.version) {
        std::printf("orvane-export %s\n", ORVANE_VERSION);
        return EXIT_OK;
    }

    // Settings and the company choice are checked before anything is written, the log included.
    const Environment environment = settings::process_environment();
    settings_path_ = text::path_to_utf8(settings::env_path(options_.env));
    std::optional<Settings> loaded;
    try {
        // --full weighs as TALLY_MODE=full in the environment, above the settings file.
        Environment run_environment = environment;
        if (options_.full) run_environment.emplace_back("TALLY_MODE", "full");
        loaded = settings::load(options_.env, run_environment);
    } catch (const Error& e) {
        return refuse(EXIT_USAGE, e.what());
    }
    const Settings& settings = *loaded;

    if (options_.check) {
        const bool ready = check_run(options_, settings, environment, settings_path_, clock_, [](const CheckLine& line) {
            std::printf("%s\n", line.text.c_str());
            std::fflush(stdout);
        });
        return ready ? EXIT_OK : EXIT_FAILED;
    }

    if (settings.companies().empty()) return refuse(EXIT_USAGE, settings::unset_message("TALLY_COMPANY", options_.env, environment));
    try {
        // The run makes the same choice again; made here, a wrong one is a usage error.
        run_companies(settings, options_.only, settings_path_);
    } catch (const SyncError& e) {
        return refuse(EXIT_USAGE, e.what());
    }
    const bool direct = !options_.dry_run && !options_.dump;
    if (direct && settings.clickhouse_url().empty())
        return refuse(EXIT_USAGE, settings::unset_message("CLICKHOUSE_URL", options_.env, environment));

    // The ClickHouse client checks its settings before anything is read or written.
    std::unique_ptr<ClickHouse> clickhouse;
    if (direct) {
        try {
            clickhouse = std::make_unique<ClickHouse>(settings, log_, clock_, settings_path_);
        } catch (const ClickHouseError& e) {
            return refuse(EXIT_USAGE, e.what());  // names the settings file itself
        } catch (const std::exception& e) {
            return refuse(EXIT_USAGE, std::string(e.what()) + " (settings file " + settings_path_ + ")");
        }
    }
    try {
        log_file_ = open_log(settings.log_dir(), settings.log_name());
    } catch (const std::exception& e) {
        return refuse(EXIT_USAGE, e.what());
    }
    attach_writers();

    // Where the rows go.
    DryRunSink dry_run;
    std::unique_ptr<DumpSink> dump;
    Sink* destination = &dry_run;
    std::unique_ptr<ClickHouseSink> direct_sink;
    RunReport report;
    report.settings_file = settings_path_;
    report.log_file = text::path_to_utf8(log_file_.path);
    report.from = options_.from;
    report.to = options_.to;
    if (options_.dump) {
        dump = std::make_unique<DumpSink>(text::path_from_utf8(*options_.dump));
        destination = dump.get();
        report.destination = "dump";
        report.dump = *options_.dump;
    } else if (clickhouse) {
        // TALLY_VIEWS switches the salary lists derived in the database.
        direct_sink = std::make_unique<ClickHouseSink>(*clickhouse, log_, settings.views());
        destination = direct_sink.get();
        report.destination = "clickhouse";
        report.database = settings.clickhouse_database();
    } else {
        report.destination = "dry_run";
    }
    ProgressSink sink(*destination, *terminal_, clock_);

    // The run's first lines say what it is, so that a log read later tells which run wrote it.
    std::error_code ec;
    const bool settings_found = fs::exists(settings::env_path(options_.env), ec);
    log_.info("%s (version %s; settings file %s%s)", command_line(args_).c_str(), ORVANE_VERSION,
              settings_path_.c_str(), settings_found ? "" : ", not found: environment and defaults only");
    if (log_file_.moved) log_.warning("%s", log_file_.moved->c_str());
    log_.info("log file %s", report.log_file.c_str());
    if (dump) {
        if (fs::exists(dump->work_folder(), ec)) {
            log_.warning("removing %s, left by a run that did not finish", text::path_to_utf8(dump->work_folder()).c_str());
        }
    }

    // Ctrl-C or a stop: nothing half-written stays behind, and the log says so.
    when_interrupted([this, &sink, dump_sink = dump.get()](int status) {
        std::unique_lock lock(sink.calls(), std::defer_lock);
        // The dump is written in small steps; a step in progress ends first. A direct load
        // leaves its work tables to the next run, which drops them (or finishes their swap).
        const bool quiet_sink = lock.try_lock_for(std::chrono::seconds(10));
        terminal_->clear();
        if (dump_sink && quiet_sink && !sink.finished()) {
            try {
                dump_sink->abort("interrupted");
            } catch (...) {
            }
        }
        log_.error("interrupted (%s); %s", status == EXIT_INTERRUPTED ? "Ctrl-C" : "stopped",
                   sink.finished() ? "the new data was already in place"
                   : dump_sink     ? "the dump folder is as it was"
                                   : "the live data is unchanged");
    });

    const double started = clock_.monotonic();
    RunResult result;
    try {
        result = run_export(settings, sink, log_, RunOptions{options_.from, options_.to, options_.only, options_.allow_empty},
                            clock_);
    } catch (const std::exception& e) {
        std::string message = e.what();
        try {
            sink.abort(message);
        } catch (const std::exception& abort_failure) {
            log_.error("could not drop the new data: %s", abort_failure.what());
        }
        terminal_->clear();
        // The message goes to standard error; the log file gets it too, the terminal once.
        log_.detach(terminal_writer_);
        log_.error("export failed: %s", message.c_str());
        std::fprintf(stderr, "orvane-export: %s\n", message.c_str());
        report.status = "failed";
        report.exit_code = EXIT_FAILED;
        report.error = message;
        report.seconds = clock_.monotonic() - started;
        report.tally_bytes = sink.tally_bytes();
        // For every Tally that did not answer, how to switch its port on.
        for (const std::string& url : sink.unreachable()) std::fprintf(stderr, "%s\n", unreachable_hint(url).c_str());
        if (options_.json) std::printf("%s\n", json_report(report).c_str());
        return report.exit_code;
    }

    const RunStatus status = run_status(result.ok, result.kept);
    report.status = status_word(status);
    report.exit_code = exit_code(status);
    report.seconds = clock_.monotonic() - started;
    report.tally_bytes = sink.tally_bytes();
    report.rows = sink.rows();
    report.checks = result.lines;
    for (const CompanyOutcome& outcome : result.companies) {
        RunReport::Company company{outcome, {}, {}, false};
        company.incremental = std::find(result.incremental.begin(), result.incremental.end(), outcome.company) !=
                              result.incremental.end();
        for (const auto& totals : sink.companies()) {
            if (totals.company == outcome.company && outcome.outcome == "exported") {
                company.first = totals.first;
                company.last = totals.last;
            }
        }
        report.companies.push_back(std::move(company));
    }
    if (options_.dump) {
        log_.info("dump written to %s", options_.dump->c_str());
    } else if (direct) {
        log_.info("loaded into ClickHouse database %s", settings.clickhouse_database().c_str());
    }
    log_.info("status: %s", report.status.c_str());
    return finish(std::move(report), sink.unreachable());
}

int Export::finish(RunReport report, const std::vector<std::string>& unreachable) {
    for (const std::string& url : unreachable) std::fprintf(stderr, "%s\n", unreachable_hint(url).c_str());
    if (options_.json) {
        std::printf("%s\n", json_report(report).c_str());
    } else if (!options_.quiet) {
        for (const std::string& line : summary_lines(report)) terminal_->line(line);
    }
    return report.exit_code;
}

}  // namespace
}  // namespace orvane::cli

int main(int argc, char** argv) {
    // Arguments in UTF-8 on every system, the way the settings and the library take text (on
    // Windows argv would hold them in the ANSI code page).
    std::vector<std::string> args = orvane::platform::utf8_arguments(argc, argv);
    orvane::platform::use_utf8_console();
    // Before any other thread starts, so that every thread leaves the signals to the watcher.
    orvane::cli::watch_interrupts();
    try {
        orvane::cli::Export run(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
        return run.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-export: %s\n", e.what());
        return 1;
    }
}
