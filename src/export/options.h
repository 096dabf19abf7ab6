// orvane-export's command line: what a person or a scheduler asks of one run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane/values/date.h"

namespace orvane::cli {

struct Options {
    std::string env = ".env";
    bool env_given = false;
    std::optional<Date> from;
    std::optional<Date> to;
    std::vector<std::string> only;
    bool dry_run = false;
    std::optional<std::string> dump;
    bool allow_empty = false;
    bool full = false;  // --full: every company read in full, whatever TALLY_MODE says
    bool json = false;
    bool quiet = false;
    bool check = false;  // --check: could a run start? Nothing is exported.
    bool help = false;
    bool version = false;
};

// A command line that cannot be run; the message names the argument.
struct UsageError {
    std::string message;
};

extern const char* const USAGE;
extern const char* const HELP;

// Reads the arguments after the program's name. Every option but --only may be given once.
// Throws UsageError.
Options parse_args(const std::vector<std::string>& args);

}  // namespace orvane::cli
