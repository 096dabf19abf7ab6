// How orvane-export tells the outcome of a run: a summary table for a person at the end of
// every run (dry run, dump or direct load alike), and with --json one JSON object for
// scripts and schedulers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/run/export_run.h"
#include "orvane/values/date.h"

namespace orvane::cli {

struct RunReport {
    // "ok", "checks_failed", "partial", "failed", "interrupted" or "wrong_usage".
    std::string status;
    int exit_code = 0;
    std::string error;  // why the run failed; empty otherwise
    std::string settings_file;
    std::string log_file;
    // "dry_run", "dump" or "clickhouse", with the dump folder or the database.
    std::string destination;
    std::string dump;
    std::string database;
    std::optional<Date> from;  // as asked; nothing: each company's first date
    std::optional<Date> to;
    struct Company {
        CompanyOutcome outcome;
        std::optional<Date> first, last;  // read from Tally
        bool incremental = false;         // read incrementally, its unchanged rows carried over
    };
    std::vector<Company> companies;
    std::array<std::int64_t, 19> rows{};  // per table of TABLES, of the companies exported
    std::int64_t tally_bytes = 0;
    double seconds = 0.0;
    std::vector<std::string> checks;
};

// The summary's lines, for the terminal.
std::vector<std::string> summary_lines(const RunReport& report);

// The JSON object, on one line.
std::string json_report(const RunReport& report);

// The hint for a Tally that did not answer at `url`: how to switch its port on, the last step
// naming where the address was given.
std::string unreachable_hint(const std::string& url);

// "72 s", "1 min 12 s", "2 h 5 min".
std::string elapsed_text(double seconds);

}  // namespace orvane::cli
