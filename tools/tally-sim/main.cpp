// tally-sim: serves generated books on Tally's XML-over-HTTP interface, for trying Orvane
// without Tally. Prints the port it listens on as the first line, then serves until stopped
// (Ctrl-C or SIGTERM).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tally_sim/request.h"
#include "tally_sim/simulator.h"

namespace {

// Printed to stdout for --help and to stderr after a bad option. The defaults in parentheses are
// plain text: the real ones stand in main for host and port and in Options for the rest, so a
// changed default or a new branch in main's option chain has to be repeated here by hand.
const char USAGE[] =
    "usage: tally-sim [options]\n"
    "  --seed N                 books are the same for the same seed (7)\n"
    "  --companies N            companies loaded (1)\n"
    "  --company-name NAME      name of the next company (repeat for each; others get made-up names)\n"
    "  --start-year YYYY        books begin on 1 April of that year (2024)\n"
    "  --years N                financial years of books (1)\n"
    "  --vouchers-per-day N     average vouchers a day (20)\n"
    "  --ledgers N              ledgers per company, fixed ones included (60)\n"
    "  --stock-items N          stock items per company (40; 0: a company without inventory)\n"
    "  --godowns N              godowns per company (3; Main Location is always there)\n"
    "  --batches N              batches of each batch-tracked item (2)\n"
    "  --through YYYYMMDD       no vouchers after that day\n"
    "  --stock-outside-accounts the Stock-in-Hand ledger closes at the stock's value\n"
    "  --no-empty-object        no empty object at the end of collections\n"
    "  --host ADDRESS           address to listen on (127.0.0.1)\n"
    "  --port N                 port to listen on (0: any free port)\n"
    "  --fault SPEC             kind[:type[:nth[:times[:parameter]]]], repeatable; kinds: refuse,\n"
    "                           stall (ms), cut (bytes), http-error (status), line-error (text),\n"
    "                           outside-period, repeat-guid, foreign-guids, unbalance,\n"
    "                           ledger-closing (ledger name), value (TAG=text: the first field\n"
    "                           with that tag holds the text)\n"
    "  --edit SPEC              edit the books before serving, repeatable, in order:\n"
    "                           alter:YYYYMMDD:K:PERCENT, move:YYYYMMDD:K:YYYYMMDD, delete:YYYYMMDD:K,\n"
    "                           cancel:YYYYMMDD:K, optional:YYYYMMDD:K, ledger:YYYYMMDD:K, add:YYYYMMDD,\n"
    "                           opening:LEDGER:RUPEES, rename:LEDGER:NEW NAME,\n"
    "                           stock-opening:ITEM:QUANTITY, random:N[:SEED] (K: the K-th voucher\n"
    "                           of that day); while serving, POST them to /_sim/edit, a line each\n"
    "  --edit-company NAME      the company the following --edit options change (the first)\n";

// Reads a count, year or port. std::stoi stops at the first character it cannot use, so comparing
// `used` with the length is what refuses "12x". A negative number, an empty value and one too
// large for int all end at the same throw, which names the option.
int to_int(const std::string& name, const std::string& value) {
    try {
        std::size_t used = 0;
        int v = std::stoi(value, &used);
        if (used == value.size() && v >= 0) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(name + " needs a whole number, not '" + value + "'");
}

// A seed is any 64-bit number; std::stoull alone would take "-1" as the largest one and
// report "abc" as just "stoull".
std::uint64_t to_seed(const std::string& value) {
    // 20 digits is the length of the largest 64-bit number. The digit test also shuts out signs
    // and spaces, which std::stoull would accept.
    bool digits = !value.empty() && value.size() <= 20;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        try {
            // A value can have 20 digits and still not fit, such as 99999999999999999999;
            // std::stoull throws for it and control falls to the message below.
            return std::stoull(value);
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument("--seed needs a whole number from 0 to 18446744073709551615, not '" + value + "'");
}

}  // namespace

// Reads every option before anything is built, then blocks the signals, builds the books, applies
// faults and edits, starts the server and waits. Exit status 2 means a bad option or edit, 1
// another failure while building or serving, 0 a normal stop or --help.
int main(int argc, char** argv) {
    using namespace orvane::sim;
    Options options;
    std::string host = "127.0.0.1";
    int port = 0;
    std::vector<Fault> faults;
    // Edits are only collected while options are read, because the books they change depend on
    // options that may still follow.
    std::vector<std::pair<std::string, std::string>> edits;  // company, spec
    std::string edit_company;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Takes the argument after the current option and moves `i` past it, so a branch must
            // call it exactly once. It throws when the option is the last argument.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                std::fputs(USAGE, stdout);
                return 0;
            } else if (arg == "--seed") {
                options.seed = to_seed(value());
            } else if (arg == "--companies") {
                options.companies = to_int(arg, value());
            } else if (arg == "--company-name") {
                options.company_names.push_back(value());
            } else if (arg == "--start-year") {
                options.start_year = to_int(arg, value());
                // The books' dates must stay four-digit years, which is all Tally writes.
                if (options.start_year < 1900 || options.start_year > 9000)
                    throw std::invalid_argument("--start-year needs a year from 1900 to 9000");
            } else if (arg == "--years") {
                options.years = to_int(arg, value());
                // With the latest start year of 9000, a hundred years end in 9100, which keeps
                // every date at four digits.
                if (options.years > 100) throw std::invalid_argument("--years needs at most 100 years");
            } else if (arg == "--vouchers-per-day") {
                options.vouchers_per_day = to_int(arg, value());
            } else if (arg == "--ledgers") {
                options.ledgers = to_int(arg, value());
            } else if (arg == "--stock-items") {
                options.stock_items = to_int(arg, value());
            } else if (arg == "--godowns") {
                options.godowns = to_int(arg, value());
            } else if (arg == "--batches") {
                options.batches = to_int(arg, value());
            } else if (arg == "--through") {
                // Kept in a variable because the error message needs the text again, and a second
                // value() would swallow the next argument.
                std::string v = value();
                options.through = parse_tally_date(v);
                if (!options.through) throw std::invalid_argument("--through needs a date YYYYMMDD, not '" + v + "'");
            } else if (arg == "--stock-outside-accounts") {
                options.stock_in_accounts = false;
            } else if (arg == "--no-empty-object") {
                options.empty_object = false;
            } else if (arg == "--host") {
                host = value();
            } else if (arg == "--port") {
                port = to_int(arg, value());
            } else if (arg == "--fault") {
                faults.push_back(parse_fault(value()));
            } else if (arg == "--edit") {
                // Pairs the spec with the company in force at this point, so an --edit-company
                // affects only the edits after it on the command line.
                edits.emplace_back(edit_company, value());
            } else if (arg == "--edit-company") {
                edit_company = value();
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tally-sim: %s\n%s", e.what(), USAGE);
        return 2;
    }

    // Signals are taken by this thread only: block them before any server thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. It also keeps SIGINT and SIGTERM from ending the process by
    // default: one that arrives during start-up stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        Simulator sim(options);
        for (auto& f : faults) sim.add_fault(f);
        // Applied before start(), so no client sees the unedited books, and in command-line order,
        // so a later edit works on the result of the earlier ones. Passing one spec per call lets
        // the message name the one that failed.
        for (const auto& [company, spec] : edits) {
            try {
                sim.edit(company, std::vector<std::string>{spec});
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "tally-sim: --edit %s: %s\n", spec.c_str(), e.what());
                return 2;
            }
        }
        int bound = sim.start(host, port);
        // The port is the only thing written to stdout, so a script can read it as the first line.
        // Without the flush it would sit in the buffer when stdout is a pipe, and the script would
        // wait for ever.
        std::printf("%d\n", bound);
        std::fflush(stdout);
        for (const auto& c : sim.books().companies()) {
            std::fprintf(stderr, "tally-sim: %s, books %s to %s, last voucher %s, on http://%s:%d\n",
                         c->name().c_str(), c->books_from().iso().c_str(), c->ending_at().iso().c_str(),
                         c->last_voucher_date().iso().c_str(), host.c_str(), bound);
        }
        int sig = 0;
        // Blocks until one of the two signals arrives. As the signal is taken here and not in a
        // handler, stop() runs as ordinary code and may lock or join threads.
        sigwait(&signals, &sig);
        sim.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tally-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
