/*
 * Turns the arguments into an Options value in one pass from left to right, and holds the texts
 * for usage and help. Each argument is split from a value after '=', checked for repetition and
 * then matched to a branch, which takes or refuses a value through two lambdas. The first mistake
 * is thrown as a UsageError, so the caller never gets a half-filled result. Rules that span
 * several options wait until the loop is over, so the order of the arguments does not matter to
 * them.
 */
#include "options.h"

#include <set>

namespace orvane::cli {

// Ends with a line break of its own because main writes it with fputs, which adds none.
const char* const USAGE =
    "usage: orvane-export [--env FILE] [--from DATE] [--to DATE] [--only NAME]... [--allow-empty] "
    "[--full] [--dry-run | --dump DIR | --check] [--json] [--quiet]\n";

// Starts with an empty line because main prints it straight after USAGE. The options listed here
// are not derived from parse_args, so a change to a branch there needs the same change here.
const char* const HELP =
    "\n"
    "Reads the books of the companies in the settings file from Tally and exports them as a\n"
    "full reload: the new data replaces the old as a whole, a failed run changes nothing, and a\n"
    "company that cannot be read keeps its data of the last successful run.\n"
    "\n"
    "  --env FILE      settings file of KEY=value lines (default .env); a relative name is\n"
    "                  looked up in the install folder. TALLY_ and CLICKHOUSE_ environment\n"
    "                  variables override it.\n"
    "  --from DATE     first voucher date, overriding TALLY_FROM_DATE; YYYY-MM-DD, YYYYMMDD or\n"
    "                  an ISO week date (2024-W14-1, 2024-W14)\n"
    "  --to DATE       last date (default: today), in the same forms\n"
    "  --only NAME     export only this configured company; may be repeated. The loaded\n"
    "                  companies left out keep their data of the last run.\n"
    "  --allow-empty   let a company whose last run left vouchers get none (without it, such a\n"
    "                  company keeps its data: an empty period is more often a slip)\n"
    "  --full          read every company in full, whatever TALLY_MODE says (TALLY_MODE=\n"
    "                  incremental reads only what changed since the last run)\n"
    "Without --dry-run or --dump the rows are loaded into ClickHouse (the CLICKHOUSE_ settings)\n"
    "through work tables that replace the live tables only once everything has been loaded.\n"
    "\n"
    "  --dry-run       read everything from Tally and count the rows; write nothing\n"
    "  --dump DIR      write DIR/{table}.jsonl for each of the 19 tables, one row per line,\n"
    "                  replaced as a set when the run finishes\n"
    "  --check         check that this run could start: the settings, Tally and its companies,\n"
    "                  ClickHouse and its rights (or with --dump the folder); exports nothing\n"
    "  --json          at the end, one JSON object on standard output (status, exit code,\n"
    "                  companies, rows per table, period, bytes from Tally, time, check lines);\n"
    "                  the log lines go to standard error\n"
    "  --quiet         show only warnings and errors (the log file still gets every line)\n"
    "  --help          show this help\n"
    "  --version       show the version\n"
    "\n"
    "Log lines go to the terminal and to logs/NAME.log in the install folder, NAME being the\n"
    "settings file's name without its extension (orvane for .env); when that file cannot be\n"
    "written, to the logs folder of the per-user data folder instead.\n"
    "Exit status: 0 ok, 3 checks failed, 4 partial (a company kept its data of the last run),\n"
    "1 the run failed, 2 wrong usage or settings, 130 or 143 interrupted (Ctrl-C or a stop).\n";

namespace {

// The option's name is used only in the message, as --from and --to share this reader. The result
// is optional to match the fields of Options, but it holds a date whenever the function returns.
std::optional<Date> read_date(const std::string& option, const std::string& text) {
    std::optional<Date> date = Date::parse_iso8601(text);
    if (!date) {
        throw UsageError{option + ": not a date (YYYY-MM-DD, YYYYMMDD or an ISO week date like 2024-W14-1): '" +
                         text + "'"};
    }
    return date;
}

}  // namespace

Options parse_args(const std::vector<std::string>& args) {
    Options o;
    // Holds names after the split at '=', so --to=2024-04-01 followed by --to 2024-04-30 counts as
    // a repeat.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0) {
            // Only the first '=' splits: --only=A=B gives the name --only and the value A=B.
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Renamed before the test for repeats, so -h and --help count as one option.
        if (arg == "-h") arg = "--help";
        // A second --to or --env is a slip or a script built wrong: which one was meant is a
        // guess, so every option but --only is refused the second time, whatever its kind.
        if (arg != "--only" && arg.rfind("--", 0) == 0 && !seen.insert(arg).second) {
            throw UsageError{arg + " given twice"};
        }
        // A value after '=' comes first. Otherwise the next argument is taken, whatever it looks
        // like, and the loop index moves past it: in --env --json the file name is --json. With
        // --env= the inline value is present but empty, so an empty string is returned and the
        // next argument stays untouched; the callers' tests for emptiness then refuse it.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
            return args[++i];
        };
        // For switches: --json=no would otherwise turn JSON on and lose the "no" without a word.
        auto no_value = [&] {
            if (inline_value) throw UsageError{arg + " takes no value"};
        };
        if (arg == "--env") {
            o.env = value();
            // Tells --env .env apart from the default, which has the same text.
            o.env_given = true;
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
        } else if (arg == "--dump") {
            o.dump = value();
            if (o.dump->empty()) throw UsageError{"--dump needs a folder"};
        } else if (arg == "--allow-empty") {
            no_value();
            o.allow_empty = true;
        } else if (arg == "--full") {
            no_value();
            o.full = true;
        } else if (arg == "--check") {
            no_value();
            o.check = true;
        } else if (arg == "--json") {
            no_value();
            o.json = true;
        } else if (arg == "--quiet") {
            no_value();
            o.quiet = true;
        } else if (arg == "--help") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else {
            throw UsageError{"unknown argument '" + arg + "'"};
        }
    }
    // Help and version skip the checks across options, so --help with both --dry-run and --dump
    // still shows the help. Mistakes found inside the loop are thrown before this point.
    if (o.help || o.version) return o;
    if (o.dry_run && o.dump) throw UsageError{"--dry-run and --dump exclude each other"};
    // Both dates typed in the wrong order would make an empty period, and a full reload of an
    // empty period replaces every voucher with none: a typing slip, not a wish.
    if (o.from && o.to && *o.from > *o.to)
        throw UsageError{"--from " + o.from->iso() + " is after --to " + o.to->iso()};
    return o;
}

}  // namespace orvane::cli
