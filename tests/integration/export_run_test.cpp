// The export run end to end against tally-sim on loopback, into the dump sink and a
// recording sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/vouchers.h"
#include "orvane/run/dry_run_sink.h"
#include "orvane/run/export_run.h"
#include "orvane/run/guards.h"
#include "orvane/run/status.h"
#include "orvane/run/tally_reads.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/dump/dump_sink.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/text_util.h"
#include "tally_sim/simulator.h"
#include "support/status_print.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClock;
using testing::RecordingSink;
using testing::TempFolder;

const std::string ACME = "Acme Traders";
// The apostrophe matters: messages that quote a company put this name in double quotes and Acme's
// in single quotes, so the expected texts hold both "Ravi's Stores" and 'Acme Traders'.
const std::string RAVI = "Ravi's Stores";

// The tests' literal figures rest on these options: 40 ledgers and 15 stock items appear in the
// expected log and check lines, and the start year 2024 gives books from 2024-04-01 to 2025-03-31.
// The fixed seed keeps the generated books the same from run to run. Six vouchers a day must also
// leave each company above the 1000 vouchers that the full-year test demands.
sim::Options two_companies() {
    sim::Options o;
    o.seed = 11;
    o.companies = 2;
    o.company_names = {ACME, RAVI};
    o.start_year = 2024;
    o.vouchers_per_day = 6;
    o.ledgers = 40;
    o.stock_items = 15;
    return o;
}

// The nth request for the object type is the one that goes wrong: with "Voucher" and 3 and chunks
// of a week from 1 April, that is the answer for 15 to 21 April. The other fields keep their
// defaults, so a fault that must outlast the retries needs its times set by the caller.
sim::Fault fault(sim::FaultKind kind, const char* object_type, int nth) {
    sim::Fault f;
    f.kind = kind;
    f.object_type = object_type;
    f.nth = nth;
    return f;
}

// A loopback port that nothing listens on.
int closed_port() {
    // The port is found by binding a socket, reading back the number and closing the socket. As
    // listen is not called in between, a later connection to the port finds no server there, which
    // is what the unreachable-Tally test needs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port, so the number is known only after bind and has
    // to be read with getsockname.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname reads this as the size of the buffer and writes back the size of the address, so
    // it must be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order; without ntohs the URL would name another port on a
    // little-endian machine.
    return ntohs(addr.sin_port);
}

// Maps each path below the folder to its content, so that comparing two snapshots shows a file
// added, removed or altered. A folder that does not exist gives an empty map.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        // The lock file tells the last run's time and process: its content is no data.
        if (entry.path().filename() == ".orvane-export.lock") continue;
        // Paths are taken relative to the folder, and directories enter with a marker in place of
        // content, so that a directory left behind also makes two snapshots differ.
        files[fs::relative(entry.path(), dir).generic_string()] =
            entry.is_regular_file() ? testing::read_file(entry.path()) : "<dir>";
    }
    return files;
}

// Lines of a dump file that belong to a company.
std::vector<std::string> company_lines(const fs::path& file, const std::string& company) {
    // The match depends on the exact form of the dump's lines: company is the first key, with one
    // space after the colon and after the comma. The closing quote and comma keep a company from
    // matching another whose name merely begins the same way. The name is put in unescaped, so it
    // works for names that JSON writes as they are, an apostrophe included.
    std::string prefix = "{\"company\": \"" + company + "\", ";
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test and a company named further along a line does not count.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Gives the matching lines in their order with the prefix cut off: "Acme Traders: vouchers: 5"
// under the prefix "Acme Traders: " becomes "vouchers: 5". An empty result therefore means that no
// line began that way.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

// Each test gets its own simulator, clock, log and temporary folder, so requests, faults and log
// records do not carry over from one test to the next. Within a test they do accumulate over
// several runs, which is why some tests note a starting count or clear the faults between cases.
class ExportRun : public ::testing::Test {
protected:
    // The clock stands two days after the books' period end. A run without a last date would thus
    // reach 2 April 2025 and has to be shortened to 31 March; the same moment comes back as
    // synced_at in the companies table.
    ExportRun() : sim_(two_companies()), clock_(DateTime{Date{2025, 4, 2}, 9, 30, 0}), memory_(log_) {}
    void SetUp() override { sim_.start(); }

    // Both companies use the simulator's URL unless urls gives one its own address, which is how a
    // test sends a single company to a dead port or through a proxy.
    Settings settings(std::vector<std::string> companies = {ACME, RAVI},
                      std::map<std::string, std::string> urls = {}) {
        // The method shares its name with the namespace, yet the call resolves: in the lookup of a
        // name before :: the language ignores functions.
        return settings::make({.tally_url = sim_.url(), .companies = std::move(companies), .company_urls = std::move(urls)});
    }
    // A first, successful run into the dump folder; gives each company's voucher count.
    std::map<std::string, std::size_t> first_dump() {
        // The sink lives only for this call, so the caller can open a new one on the same folder
        // and meet the first run's data as a later run would. The last date equals the books'
        // period end, so the whole year is loaded.
        DumpSink sink(dump_);
        RunResult r = run_export(settings(), sink, log_, std::nullopt, Date{2025, 3, 31}, {}, clock_);
        // ASSERT_TRUE would not compile here, because it returns without a value and this function
        // returns a map. A failed first run is reported and the test goes on.
        EXPECT_TRUE(r.ok);
        return {{ACME, company_lines(dump_ / "vouchers.jsonl", ACME).size()},
                {RAVI, company_lines(dump_ / "vouchers.jsonl", RAVI).size()}};
    }

    sim::Simulator sim_;
    FakeClock clock_;
    Log log_;
    // Built from log_, so it has to be declared after it: members are constructed in the order of
    // their declaration, whatever the order in the initializer list.
    testing::MemoryLog memory_;
    TempFolder temp_;
    // Takes its path from temp_ and so must stay below it. The folder itself is not created here;
    // snapshot allows for its absence.
    fs::path dump_ = temp_ / "dump";
};

// Compares three accounts of one run: the result's lines, the log and the rows in the dump folder,
// with the simulator's own books as the source for the count of optional vouchers. The recording
// sink stands in front of the dump sink, so the same run yields both the order of the calls and
// the files.
TEST_F(ExportRun, TwoCompaniesOverAFullYearPassEveryCheck) {
    DumpSink dump(dump_);
    RecordingSink sink(&dump);
    // No last date: today (2 April 2025), shortened to the books' period end.
    RunResult r = run_export(settings(), sink, log_, std::nullopt, std::nullopt, {}, clock_);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.kept.empty());
    EXPECT_EQ(run_status(r.ok, r.kept), RunStatus::ok);
    // A wait between attempts would show up as a sleep, so an empty list means that no request to
    // Tally had to be repeated.
    EXPECT_TRUE(clock_.sleeps().empty());

    for (const std::string& company : {ACME, RAVI}) {
        SCOPED_TRACE(company);
        std::vector<std::string> lines = with_prefix(r.lines, company + ": ");
        std::size_t vouchers = company_lines(dump_ / "vouchers.jsonl", company).size();
        ASSERT_GT(vouchers, 1000u);
        // ASSERT, not EXPECT: the lines are indexed up to 4 below, and a shorter vector would be
        // read past its end.
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "vouchers: " + std::to_string(vouchers) + ", unbalanced: 0");
        // MatchesRegex has to match the whole string and uses POSIX syntax on this platform, hence
        // [0-9]; the std::regex patterns further down use the ECMAScript syntax, where \d is
        // allowed.
        EXPECT_THAT(lines[1], ::testing::MatchesRegex("Profit & Loss A/c: Tally closing -?[0-9]+\\.[0-9][0-9] "
                                                      "\\(computed profit, not checked\\)"));
        EXPECT_THAT(lines[2], ::testing::MatchesRegex("ledgers: [0-9]+, closing balance differs from opening \\+ vouchers: 0"));
        EXPECT_EQ(lines[3], "stock items: 15, closing quantity differs from opening + vouchers: 0");
        EXPECT_EQ(lines[4], "monthly closing stock: 12 month ends, item quantities differing from opening + vouchers: 0");

        std::vector<std::string> log = memory_.messages();
        // The character after the name tells the two kinds of log line apart. "Acme Traders:"
        // opens lines about the company as a whole, "Acme Traders 2024-04:" lines about one month,
        // so the prefix with a colon selects the former and the one with a space, below, the
        // latter.
        std::vector<std::string> own = with_prefix(log, company + ":");
        ASSERT_GE(own.size(), 3u);
        EXPECT_EQ(own[0], " last voucher / period end 2025-03-31");
        EXPECT_EQ(own[1], " books from 2024-04-01, exporting 2024-04-01 .. 2025-03-31");
        EXPECT_THAT(own[2], ::testing::MatchesRegex(
                                " masters loaded \\(groups [0-9]+, ledgers 40, ledger_opening_bills [0-9]+, voucher_types "
                                "[0-9]+, cost_centres [0-9]+, godowns 3, units [0-9]+, stock_groups [0-9]+, "
                                "stock_categories [0-9]+, stock_items 15, stock_item_opening_batches [0-9]+\\) in 0s"));
        std::vector<std::string> months = with_prefix(log, company + " ");
        // Two lines for each of the 12 months, in turn: the voucher line at the even index and the
        // closing-stock line at the odd one. Thus 0 and 1 are April 2024, and 22 and 23 are March
        // 2025. The loops with a step of 2 below depend on this order.
        ASSERT_EQ(months.size(), 24u);
        const std::regex month_line(
            "(\\d{4}-\\d\\d): \\d+ vouchers, \\d+ ledger lines, \\d+ item lines(, [a-z_]+ \\d+)* "
            "\\(\\d+ MB from Tally, waited for Tally 0s, total 0s, peak memory \\d+ MB\\)");
        const std::regex stock_line("(\\d{4}-\\d\\d): closing stock as of (\\d{4}-\\d\\d-\\d\\d): \\d+ items, "
                                    "value (0|-?\\d+\\.\\d\\d) \\(0s\\)");
        // A match result keeps iterators into the string it was matched against, so the patterns
        // are applied to elements of months, which outlive it, and not to temporaries.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(months[0], m, month_line)) << months[0];
        EXPECT_EQ(m[1], "2024-04");
        ASSERT_TRUE(std::regex_match(months[1], m, stock_line)) << months[1];
        EXPECT_EQ(m[1], "2024-04");
        EXPECT_EQ(m[2], "2024-04-30");
        ASSERT_TRUE(std::regex_match(months[23], m, stock_line)) << months[23];
        EXPECT_EQ(m[2], "2025-03-31");
        EXPECT_THAT(months[22], HasSubstr("2025-03: "));

        // The masters line counts what reached the sink, table by table.
        std::string masters;
        // Rebuilds the list in the order of MASTER_TABLES, as "groups N, ledgers 40, ...", from
        // the rows in the dump files. A table that is logged out of order or with a count other
        // than the rows written breaks the comparison.
        for (auto t : MASTER_TABLES) {
            masters += (masters.empty() ? "" : ", ") + std::string(t) + " " +
                       std::to_string(company_lines(dump_ / (std::string(t) + ".jsonl"), company).size());
        }
        EXPECT_EQ(own[2], " masters loaded (" + masters + ") in 0s");

        // Every month line counts the month's rows over all its chunks, and its statistics
        // are those of the month: Tally's optional vouchers are skipped and counted.
        const sim::Company& books = *sim_.books().find(company);
        // The dates are ISO text, so a month such as "2024-04" is a prefix of each of its days,
        // and the comparison adds 1 or 0 for each row.
        auto in_month = [&](const char* file, const std::string& month) {
            std::size_t n = 0;
            for (const auto& line : company_lines(dump_ / file, company)) {
                n += nlohmann::json::parse(line)["date"].get<std::string>().rfind(month, 0) == 0;
            }
            return n;
        };
        // The greedy group before the last part runs up to the final " (" of the line. It thus
        // captures the optional counters between the item lines and the bracketed timings, and is
        // empty when a month has none.
        const std::regex month_counts("(\\d{4}-\\d\\d): (\\d+) vouchers, (\\d+) ledger lines, (\\d+) item lines(.*) \\(.*");
        int months_with_optional = 0;
        for (std::size_t k = 0; k < months.size(); k += 2) {
            SCOPED_TRACE(months[k]);
            ASSERT_TRUE(std::regex_match(months[k], m, month_counts));
            const std::string month = m[1];
            EXPECT_EQ(std::stoul(m[2]), in_month("vouchers.jsonl", month));
            EXPECT_EQ(std::stoul(m[3]), in_month("voucher_ledger_entries.jsonl", month));
            EXPECT_EQ(std::stoul(m[4]), in_month("voucher_inventory_entries.jsonl", month));
            std::size_t optional = 0;
            const Date first = *Date::parse_iso(month + "-01");
            // Goes day by day until the month number changes, which needs no table of month
            // lengths: after 30 April comes 1 May, and the loop ends.
            for (Date day = first; day.month == first.month; day = day.plus_days(1)) {
                for (const auto& v : books.vouchers_on(day)) optional += v.optional;
            }
            std::vector<std::string> names;
            const std::regex counter(", ([a-z_]+) (\\d+)");
            // Copied into a string of its own because the regex iterator below keeps iterators
            // into its subject, and a sub-match is not itself a string.
            const std::string statistics = m[5];
            // A default-constructed iterator marks the end. Each step finds one more pair, for
            // example ", optional_skipped 3", giving the name as group 1 and the number as group
            // 2.
            for (std::sregex_iterator it(statistics.begin(), statistics.end(), counter), end; it != end; ++it) {
                names.push_back((*it)[1]);
                if ((*it)[1] == "optional_skipped") {
                    EXPECT_EQ(std::stoul((*it)[2]), optional);
                }
            }
            // A counter that did not occur in the month is left out.
            EXPECT_EQ(std::count(names.begin(), names.end(), "optional_skipped"), optional ? 1 : 0);
            months_with_optional += optional > 0;
            EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "counter names in code point order";
        }

        // Guards the comparison above against passing for want of data: if no month had an
        // optional voucher, the counter's value would not have been tested at all.
        EXPECT_GT(months_with_optional, 0);

        // Every closing-stock line gives the month end's rows and the sum of their values.
        for (std::size_t k = 1; k < months.size(); k += 2) {
            SCOPED_TRACE(months[k]);
            const std::regex closing_counts(".*: closing stock as of (\\S+): (\\d+) items, value (\\S+) \\(0s\\)");
            ASSERT_TRUE(std::regex_match(months[k], m, closing_counts));
            std::size_t items = 0;
            double value = 0;
            for (const auto& line : company_lines(dump_ / "stock_item_monthly_closing.jsonl", company)) {
                auto row = nlohmann::json::parse(line);
                if (row["as_of"] != m[1].str()) continue;
                ++items;
                // Summed as doubles, which is close enough for the comparison below: the log
                // prints two decimals, so the sum may differ from the printed figure by up to half
                // a hundredth, 0.005.
                value += row["closing_value"].get<double>();
            }
            EXPECT_GT(items, 0u);
            EXPECT_EQ(std::stoul(m[2]), items);
            EXPECT_NEAR(std::stod(m[3]), value, 0.005);
            // With rows present the value has two decimals. A month end without rows prints a bare
            // 0, which the pattern for the line's general form also admits, so the form is pinned
            // here.
            EXPECT_THAT(m[3].str(), ::testing::MatchesRegex("-?[0-9]+\\.[0-9][0-9]"));
        }
    }

    // The check lines are logged at info level after every company.
    std::vector<std::string> logged;
    for (const auto& rec : memory_.records()) {
        if (rec.message.rfind("check: ", 0) == 0) {
            EXPECT_EQ(rec.level, LogLevel::info);
            // Cuts off "check: ", which is 7 characters long. What remains must equal the result's
            // lines in number and order, so the log and the result cannot drift apart.
            logged.push_back(rec.message.substr(7));
        }
    }
    EXPECT_EQ(logged, r.lines);

    // Sink order: per company the masters, the chunks, the month ends, the companies row last.
    std::vector<std::string> ops = sink.ops();
    EXPECT_EQ(ops.front(), "begin");
    EXPECT_EQ(ops[1], "begin_company");
    EXPECT_EQ(ops[2], "write groups");
    EXPECT_EQ(ops.back(), "finish");
    EXPECT_EQ(sink.count("commit_company"), 2u);
    // Two companies with 12 month ends each make 24 writes, one for each month end.
    EXPECT_EQ(sink.count("write", "stock_item_monthly_closing"), 24u);
    // Finds the first commit, which is the first company's. The call just before it has to be the
    // companies row: it records how far the company was synced, so it comes after the data it
    // vouches for.
    auto commit = std::find(ops.begin(), ops.end(), "commit_company");
    EXPECT_EQ(*(commit - 1), "write companies");

    std::vector<std::string> companies = company_lines(dump_ / "companies.jsonl", RAVI);
    ASSERT_EQ(companies.size(), 1u);
    // The expected text ends with the closing brace, which also pins synced_at as the last key of
    // the row. Its value is the fixture's clock.
    EXPECT_THAT(companies[0], HasSubstr("\"books_from\": \"2024-04-01\", \"synced_from\": \"2024-04-01\", "
                                        "\"synced_to\": \"2025-03-31\", \"synced_at\": \"2025-04-02 09:30:00\"}"));
    for (auto table : TABLES) EXPECT_TRUE(fs::exists(dump_ / (std::string(table) + ".jsonl"))) << table;
}

// Ravi is in the settings but not in the list of companies to run, which differs from both a
// failure and a removal: its rows stay, the run counts as ok and the company is not listed as
// kept. One line of the result still says that its data is from the last run.
TEST_F(ExportRun, OnlyKeepsTheOtherLoadedCompany) {
    auto before = first_dump();
    std::vector<std::string> ravi_before = company_lines(dump_ / "voucher_ledger_entries.jsonl", RAVI);
    DumpSink sink(dump_);
    RunResult r = run_export(settings(), sink, log_, std::nullopt, Date{2025, 3, 31}, {ACME}, clock_);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.kept.empty()) << "a company left out is not a kept company";
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), RAVI + ": not in this run, kept its " + std::to_string(before[RAVI]) +
                                  " vouchers of the last run");
    EXPECT_TRUE(with_prefix(r.lines, RAVI + ": vouchers").empty());
    // Compares the lines themselves and not just their number, so a rewrite of Ravi's rows with
    // other content would be noticed.
    EXPECT_EQ(company_lines(dump_ / "voucher_ledger_entries.jsonl", RAVI), ravi_before);
    EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", ACME).size(), before[ACME]);
    // A sink opened afresh on the folder has nothing from the run in memory, so the two names have
    // to come from what the run left on disk.
    EXPECT_THAT(DumpSink(dump_).loaded_companies(), ElementsAre(ACME, RAVI));
}

// Acme is served by the simulator and Ravi by a port where nothing listens, so a single run has
// one success and one failure. The result must be partial: Acme's new data goes in, while Ravi's
// voucher count stays as the first run left it.
TEST_F(ExportRun, UnreachableTallyForTheSecondCompanyGivesPartial) {
    auto before = first_dump();
    auto acme_before = company_lines(dump_ / "vouchers.jsonl", ACME);
    // The log already holds the first run, whose check lines are at info level. The loop below
    // starts from this count, as it expects warnings.
    const std::size_t logged_before = memory_.records().size();
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    DumpSink sink(dump_);
    RunResult r = run_export(settings({ACME, RAVI}, {{RAVI, url}}), sink, log_, std::nullopt, Date{2025, 3, 31}, {}, clock_);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.kept, ElementsAre(RAVI));
    EXPECT_EQ(run_status(r.ok, r.kept), RunStatus::partial);
    // Three attempts at the company request, waiting 10 s and 20 s between them.
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{10, 20}));

    const std::string prefix = RAVI + ": NOT EXPORTED (TallyError: Tally at " + url + " did not answer: ";
    ASSERT_EQ(with_prefix(r.lines, prefix).size(), 1u) << ::testing::PrintToString(r.lines);
    EXPECT_THAT(r.lines.back(), ::testing::EndsWith("); kept its " + std::to_string(before[RAVI]) +
                                                    " vouchers of the last successful run"));
    bool error_logged = false;
    // Held in a named variable so that begin and end belong to one and the same container for the
    // whole loop.
    auto records = memory_.records();
    for (auto it = records.begin() + static_cast<std::ptrdiff_t>(logged_before); it != records.end(); ++it) {
        const testing::LogRecord& rec = *it;
        if (rec.message.rfind(RAVI + ": TallyError: Tally at " + url + " did not answer: ", 0) == 0) {
            EXPECT_EQ(rec.level, LogLevel::error);
            EXPECT_THAT(rec.message, ::testing::EndsWith("; keeping its data of the last successful run"));
            error_logged = true;
        }
        if (rec.message.rfind("check: ", 0) == 0) {
            // One kept company raises the check lines of the whole run to warnings, Acme's
            // included; in a run that is ok they are at info level.
            EXPECT_EQ(rec.level, LogLevel::warning);
        }
    }
    EXPECT_TRUE(error_logged);
    EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", RAVI).size(), before[RAVI]);
    EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", ACME).size(), acme_before.size());
}

// When no company succeeds the run throws instead of returning a result, and the destination must
// be exactly as before. Both companies are still tried and kept first, which is why two
// keep_company calls come before the failure, and finish is not reached.
TEST_F(ExportRun, EveryCompanyFailingChangesNothing) {
    first_dump();
    auto before = snapshot(dump_);
    DumpSink dump(dump_);
    RecordingSink sink(&dump);
    // Written out rather than as EXPECT_THROW because the caught exception is examined twice and
    // then passed on to abort. Without the failure after the call, a run that returned normally
    // would pass this part unnoticed.
    try {
        run_export(settings({"Nobody Ltd", "Ghost's & Co"}), sink, log_, std::nullopt, Date{2025, 3, 31}, {}, clock_);
        ADD_FAILURE() << "no failure";
    } catch (const SyncError& e) {
        EXPECT_STREQ(e.what(), "no company could be exported; nothing swapped in");
        EXPECT_NE(dynamic_cast<const NothingExported*>(&e), nullptr) << "told apart by its type";
        sink.abort(e.what());  // what every caller does with a failed run
    }
    EXPECT_EQ(sink.count("keep_company"), 2u);
    EXPECT_EQ(sink.count("finish"), 0u);
    EXPECT_EQ(snapshot(dump_), before);
    std::vector<std::string> errors;
    for (const auto& rec : memory_.records()) {
        if (rec.level == LogLevel::error) errors.push_back(rec.message);
    }
    // Each names the companies Tally has open, the closest in spelling first.
    EXPECT_THAT(errors, ElementsAre("Nobody Ltd: SyncError: company 'Nobody Ltd' is not open in Tally; open in Tally: "
                                    "\"Ravi's Stores\", 'Acme Traders'; keeping its data of the last successful run",
                                    "Ghost's & Co: SyncError: company \"Ghost's & Co\" is not open in Tally; open in "
                                    "Tally: \"Ravi's Stores\", 'Acme Traders'; keeping its data of the last successful run"));
}

// A chunk that fails a guard keeps the company and leaves nothing of itself in the sink.
TEST_F(ExportRun, GuardedChunksWriteNothing) {
    struct Case {
        const char* name;
        sim::Fault fault;
        std::string message;      // after "NOT EXPORTED (SyncError: "
        std::size_t voucher_writes;  // chunks written before the failure
    };
    const std::string guid = sim_.books().find(ACME)->guid();
    // Chunks here are weeks from 1 April, so the third voucher request covers 15 to 21 April and
    // the two before it are already written when the guard stops the company. The fault on the
    // ledgers strikes while the masters are being read, before a single table is written, hence 0.
    const Case cases[] = {
        {"voucher outside its period", fault(sim::FaultKind::outside_period, "Voucher", 3),
         "Tally returned vouchers outside 2024-04-15 .. 2024-04-21; nothing loaded", 2},
        {"GUID of an earlier chunk", fault(sim::FaultKind::repeat_guid, "Voucher", 3),
         "duplicate voucher GUIDs in 2024-04-15 .. 2024-04-21; nothing loaded", 2},
        {"vouchers of another company", fault(sim::FaultKind::foreign_guids, "Voucher", 3),
         "vouchers returned by Tally do not belong to the company (GUID " + guid + ")", 2},
        {"ledgers of another company", fault(sim::FaultKind::foreign_guids, "Ledger", 1),
         "ledgers returned by Tally do not belong to the company (GUID " + guid + ")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_faults();
        sim_.add_fault(c.fault);
        RecordingSink sink;
        // The sink returns this number when it is told to keep a company, and the run puts it into
        // the line; an arbitrary 17 shows that the figure comes from the sink.
        sink.kept_vouchers = 17;
        RunResult r = run_export(settings(), sink, log_, std::nullopt, Date{2024, 5, 31}, {}, clock_);
        EXPECT_THAT(r.kept, ElementsAre(ACME));
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0], ACME + ": NOT EXPORTED (SyncError: " + c.message +
                                  "); kept its 17 vouchers of the last successful run");

        // Acme's calls: begin_company, what was written, keep_company; Ravi is committed.
        auto& calls = sink.calls;
        // Ravi has no fault, so the only keep in the record is Acme's, and everything between the
        // start of Acme and this call is what reached the sink for it.
        auto keep = std::find_if(calls.begin(), calls.end(), [](auto& x) { return x.op == "keep_company"; });
        ASSERT_NE(keep, calls.end());
        std::vector<std::string> acme;
        // The first two calls are begin and begin_company, which carry no table; from the third on
        // each name is a table that was written.
        for (auto it = calls.begin() + 2; it != keep; ++it) acme.push_back(it->name);
        // Masters are written together or not at all: a case that got as far as vouchers has the
        // whole set, a case that failed on ledgers has none. With 11 master tables and two chunks
        // of six tables each, 23 writes are expected.
        std::size_t masters = c.voucher_writes ? MASTER_TABLES.size() : 0;
        ASSERT_EQ(acme.size(), masters + c.voucher_writes * VOUCHER_TABLES.size());
        // Each chunk writes its six tables in the order of VOUCHER_TABLES, even the chunk before a
        // failure, so the position modulo 6 gives the table.
        for (std::size_t i = masters; i < acme.size(); ++i) EXPECT_EQ(acme[i], VOUCHER_TABLES[(i - masters) % 6]);
        EXPECT_EQ(sink.count("commit_company", RAVI), 1u);
        EXPECT_EQ(sink.count("finish"), 1u);
    }
}

// Mistakes in the settings or in the list of companies are found before work starts: the sink gets
// no call, not even begin, and Tally gets no request. In the second case Acme is known and so is
// missing from the message, while the unknown names keep the order in which they were given.
TEST_F(ExportRun, RefusesBeforeTheSinkHearsAnything) {
    struct Case {
        const char* name;
        Settings settings;
        std::vector<std::string> only;
        const char* message;
    };
    const Case cases[] = {
        {"no company", settings::make({.tally_url = sim_.url()}), {}, "TALLY_COMPANY is not set in the settings file"},
        {"only names unknown companies", settings(), {"Zeta", ACME, "Alpha"}, "not in TALLY_COMPANY: Zeta; Alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        try {
            run_export(c.settings, sink, log_, std::nullopt, Date{2025, 3, 31}, c.only, clock_);
            ADD_FAILURE() << "no failure";
        } catch (const SyncError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(sink.calls.empty());
    }
    EXPECT_TRUE(sim_.requests().empty());
}

// A period wholly outside a company's books is refused for that company: its full reload
// would replace every voucher held with none. Only the company record and its books end are
// asked for; nothing of the company reaches the sink.
TEST_F(ExportRun, APeriodOutsideTheBooksIsRefusedForTheCompany) {
    struct Case {
        const char* name;
        std::optional<Date> from, to;
        std::optional<Date> settings_from;
        std::string message;
    };
    // The third case leaves the run's first date open, so the one from the settings applies; it is
    // then 1 June against a last date of 31 May. Both companies have books over the same dates, so
    // each is refused and the run ends with NothingExported.
    const Case cases[] = {
        {"before the books", Date{2023, 1, 1}, Date{2023, 3, 31}, std::nullopt,
         "the period 2023-01-01 .. 2023-03-31 ends before the books begin on 2024-04-01"},
        {"after the last voucher", Date{2025, 5, 1}, Date{2025, 6, 30}, std::nullopt,
         "the period 2025-05-01 .. 2025-06-30 begins after the last voucher, dated 2025-03-31"},
        {"the settings' first date after the last date", std::nullopt, Date{2024, 5, 31}, Date{2024, 6, 1},
         "the first date 2024-06-01 is after the last date 2024-05-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator keeps the requests of earlier cases, so each case looks only at those that
        // came after this count.
        const std::size_t asked_before = sim_.requests().size();
        RecordingSink sink;
        // Built directly because the fixture's helper has no parameter for a first date.
        Settings s = settings::make({.tally_url = sim_.url(), .companies = std::vector<std::string>{ACME, RAVI},
                                     .from_date = c.settings_from});
        try {
            run_export(s, sink, log_, c.from, c.to, {}, clock_);
            ADD_FAILURE() << "no failure";
        } catch (const NothingExported&) {
        }
        EXPECT_EQ(sink.count("keep_company"), 2u);
        EXPECT_EQ(sink.count("write"), 0u);
        const auto requests = sim_.requests();
        for (std::size_t i = asked_before; i < requests.size(); ++i) EXPECT_EQ(requests[i].object_type, "Company");
        EXPECT_THAT(memory_.messages(), Contains(ACME + ": SyncError: " + c.message +
                                                 "; keeping its data of the last successful run"));
    }
}

// A first date before the books begin means their first day: nothing is dated earlier, and
// month-end stock is never valued for a month before the books start.
TEST_F(ExportRun, AFirstDateBeforeTheBooksStartsAtTheirFirstDay) {
    RecordingSink sink;
    RunResult r = run_export(settings({ACME}), sink, log_, Date{2024, 1, 15}, Date{2024, 5, 31}, {}, clock_);
    EXPECT_TRUE(r.ok);
    EXPECT_THAT(memory_.messages(), Contains(ACME + ": books from 2024-04-01, exporting 2024-04-01 .. 2024-05-31"));
    // The export asked for starts on 15 January, but only April and May have month ends within the
    // books; without the shift to 1 April there would be five writes.
    EXPECT_EQ(sink.count("write", "stock_item_monthly_closing"), 2u) << "April and May only";
    for (const auto& req : sim_.requests()) {
        if (req.object_type == "Voucher" || req.object_type == "StockItem") {
            ASSERT_TRUE(req.from.has_value());
            // The parentheses around the date are needed: the preprocessor does not treat braces
            // as grouping, so the commas inside would split the macro's arguments.
            EXPECT_GE(*req.from, (Date{2024, 4, 1})) << req.object_type;
        }
    }
    // The balance checks run: the export starts at the books' first date.
    EXPECT_THAT(r.lines, Not(Contains(HasSubstr("checks skipped"))));
}

// A run that would leave a company that held vouchers with none keeps the company unless it
// is allowed to: a period without vouchers is more often a slip than a wish.
TEST_F(ExportRun, AnEmptyPeriodDoesNotReplaceHeldVouchersUnlessAllowed) {
    first_dump();
    const auto before = company_lines(dump_ / "vouchers.jsonl", ACME);
    // After the last voucher, with Tally not saying where its books end (the second Company
    // request fails at every attempt), so that only the empty answers tell.
    sim::Fault books_end_fails = fault(sim::FaultKind::http_error, "Company", 2);
    // A request is tried three times, so the fault must last for three answers; with fewer, a
    // retry would learn the books end and the run would be refused for its period before it came
    // to the empty answers.
    books_end_fails.times = 3;
    const Date from{2025, 4, 1}, to{2025, 4, 10};
    {
        sim_.clear_faults();
        sim_.add_fault(books_end_fails);
        DumpSink sink(dump_);
        // The options are the first date, the last date, the companies to run and whether an empty
        // export is allowed. Acme is the only company in this run, so its refusal leaves nothing
        // exported and the run throws.
        EXPECT_THROW(run_export(settings({ACME, RAVI}), sink, log_, RunOptions{from, to, {ACME}, false}, clock_),
                     NothingExported);
        sink.abort("");
        EXPECT_THAT(memory_.messages(),
                    Contains(ACME + ": SyncError: Tally gave no vouchers for 2025-04-01 .. 2025-04-10, but the last run "
                                    "left " + std::to_string(before.size()) +
                             "; an export that leaves the company without vouchers must be allowed (orvane-export "
                             "--allow-empty); keeping its data of the last successful run"));
    }
    EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", ACME), before);
    {
        sim_.clear_faults();
        // Added anew for the second run, which has to meet the same unknown books end; the two
        // runs then differ in the last option alone.
        sim_.add_fault(books_end_fails);
        DumpSink sink(dump_);
        RunResult r = run_export(settings({ACME, RAVI}), sink, log_, RunOptions{from, to, {ACME}, true}, clock_);
        EXPECT_TRUE(r.kept.empty());
    }
    // Allowed, the empty period does replace the old data: the company is exported as usual and
    // ends up with no voucher rows.
    EXPECT_TRUE(company_lines(dump_ / "vouchers.jsonl", ACME).empty());
}

// The books end shortens the export; when Tally fails to give it, the export runs to its
// own last date and nothing fails.
TEST_F(ExportRun, BooksEndShortensTheExportUnlessTallyFailsToGiveIt) {
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        std::vector<std::string> lines;  // the company's first log lines, after its name
        const char* last_month;
        std::vector<double> sleeps;
    };
    sim::Fault books_end_fails = fault(sim::FaultKind::http_error, "Company", 2);
    books_end_fails.times = 3;  // every attempt of the second Company request
    const Case cases[] = {
        {"books end known", {},
         {": last voucher / period end 2025-03-31", ": books from 2024-04-01, exporting 2025-03-01 .. 2025-03-31"},
         "2025-03", {}},
        {"books end request fails", {books_end_fails},
         {": books from 2024-04-01, exporting 2025-03-01 .. 2025-04-10"}, "2025-04", {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_faults();
        for (const auto& f : c.faults) sim_.add_fault(f);
        // Each case has its own clock and log: the messages are compared from index 0, and the
        // sleeps of one case must not count for the next. The date is a day after the last date
        // asked for, so today does not limit the export.
        FakeClock clock(DateTime{Date{2025, 4, 11}, 8, 0, 0});
        Log log;
        testing::MemoryLog memory(log);
        RecordingSink sink;
        RunResult r = run_export(settings({ACME}), sink, log, Date{2025, 3, 1}, Date{2025, 4, 10}, {}, clock);
        EXPECT_TRUE(r.kept.empty());
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        // Every wait for Tally is a WARNING line; the other lines come in their order.
        std::vector<std::string> messages, warnings;
        // The conditional yields a reference to one of the two vectors, so each message is
        // appended to the vector its level selects, and the order within each is kept.
        for (const auto& rec : memory.records()) (rec.level == LogLevel::info ? messages : warnings).push_back(rec.message);
        EXPECT_EQ(warnings.size(), c.sleeps.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // The wait grows with the attempt: the first warning announces 10 s before attempt 2
            // of 3, the second 20 s before attempt 3 of 3. The third failure gives no such line,
            // since no further attempt follows.
            EXPECT_THAT(warnings[i], ::testing::MatchesRegex(ACME + ": Tally at http://127.0.0.1:[0-9]+ did not answer "
                                                                    "\\(HTTP error: 500 Internal Server Error\\), trying "
                                                                    "again in " + std::to_string(10 * (i + 1)) +
                                                             " s \\(attempt " + std::to_string(i + 2) + " of 3\\)"));
        }
        ASSERT_GE(messages.size(), c.lines.size() + 1);
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(messages[i], ACME + c.lines[i]);
        EXPECT_THAT(messages[c.lines.size()], HasSubstr("masters loaded"));
        std::vector<std::string> months;
        for (const auto& m : messages) {
            // Skips "Acme Traders " (12 characters and a space) and takes the seven of the month,
            // for example "2025-03".
            if (m.find(": closing stock as of ") != std::string::npos) months.push_back(m.substr(ACME.size() + 1, 7));
        }
        // With the books end known the export stops in March; without it the run goes on to its
        // own last date, 10 April, and so values stock for April too.
        EXPECT_EQ(months.back(), c.last_month);
    }
}

// Odd values in Tally's answers, through tally-sim's value fault. One beyond its column fails
// its company, named, before the load, and the company keeps its last data; a books start that
// does not read fails the company rather than exporting from 1970; amounts and dates that do
// not read are exported as 0 and 1970-01-01, counted in a WARNING with the first of them.
TEST_F(ExportRun, OddValuesFailTheCompanyOrAreCounted) {
    // The first run gives each case something to fall back on. A company that fails must still
    // have these counts and ledger lines afterwards, and Ravi, exported again in each case, must
    // come to the same number of vouchers.
    const std::map<std::string, std::size_t> before = first_dump();
    const std::vector<std::string> acme_before = company_lines(dump_ / "ledgers.jsonl", ACME);
    struct Case {
        const char* name;
        const char* fault;
        std::string failure;  // of Acme, after "NOT EXPORTED (SyncError: "; "" when it is exported
        std::string warning;  // Acme's WARNING, as a pattern; "" for none
    };
    // The same unreadable date has two outcomes: 31 February as the start of the books fails the
    // company, as a bill date it is stored as 1970-01-01 and counted. In the first case the
    // opening balance is negative in Tally's answer and positive in the message, because the
    // export turns its sign round.
    const Case cases[] = {
        {"an amount of 20 digits", "value:Ledger:1:1:OPENINGBALANCE=-12345678901234567890.00",
         "ledgers '[^']+': opening_balance 12345678901234567890\\.00 is beyond what the column holds \\(at most 16 "
         "digits before the point\\)",
         ""},
        {"a voucher of 1850", "value:Voucher:1:1:DATE=18500401",
         "voucher_ledger_entries voucher '[^']+' of 1850-04-01 line 1: date 1850-04-01 is beyond what the column "
         "holds \\(from 1900-01-01 to 2299-12-31\\)",
         ""},
        {"a books start that does not read", "value:Company:1:1:BOOKSFROM=20240231",
         "the books start of 'Acme Traders' does not read as a date: '20240231'", ""},
        {"no books start", "value:Company:1:1:BOOKSFROM=", "Tally gave no books start \\(BOOKSFROM\\) for 'Acme Traders'",
         ""},
        {"amounts that do not read", "value:Voucher:1:1:AMOUNT=1e309", "",
         "Acme Traders: 1 value did not read and was stored as 0 or 1970-01-01 \\(1 number, 0 dates\\): "
         "voucher_ledger_entries.amount '1e309' of voucher '[^']+' of 2024-04-0[0-9] line 1"},
        {"a bill date that does not read", "value:Ledger:1:1:BILLDATE=20240231", "",
         "Acme Traders: 1 value did not read and was stored as 0 or 1970-01-01 \\(0 numbers, 1 date\\): "
         "ledger_opening_bills.bill_date '20240231' of '[^']+' bill '[^']+'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_faults();
        sim_.add_fault(sim::parse_fault(c.fault));
        // A log for each case, so that the count of warnings covers this run and not the first
        // dump or an earlier case.
        Log log;
        testing::MemoryLog memory(log);
        DumpSink sink(dump_);
        RunResult r = run_export(settings(), sink, log, std::nullopt, Date{2025, 3, 31}, {}, clock_);
        std::vector<std::string> warnings;
        for (const auto& rec : memory.records()) {
            // The check lines are warnings of their own.
            if (rec.level == LogLevel::warning && rec.message.find("did not read") != std::string::npos) {
                warnings.push_back(rec.message);
            }
        }
        if (c.failure.empty()) {
            // Only the kept list is asserted here, not the run's ok: an amount stored as 0 can
            // make the balance checks fail, which is a result of the data and does not keep the
            // company.
            EXPECT_TRUE(r.kept.empty());
        } else {
            EXPECT_THAT(r.kept, ElementsAre(ACME));
            ASSERT_FALSE(r.lines.empty());
            // The failure texts are patterns, as they contain names the simulator generates;
            // literal brackets and points in them are therefore escaped. regex_match covers the
            // whole line, so text added at either end fails the test.
            EXPECT_TRUE(std::regex_match(r.lines[0], std::regex(ACME + ": NOT EXPORTED \\(SyncError: " + c.failure +
                                                                 "\\); kept its " +
                                                                 std::to_string(before.at(ACME)) +
                                                                 " vouchers of the last successful run")))
                << r.lines[0];
            EXPECT_EQ(company_lines(dump_ / "ledgers.jsonl", ACME), acme_before);
            EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", ACME).size(), before.at(ACME));
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(std::regex_match(warnings[0], std::regex(c.warning))) << warnings[0];
        }
        EXPECT_EQ(company_lines(dump_ / "vouchers.jsonl", RAVI).size(), before.at(RAVI));
    }
}

// A company listed twice in the settings is exported once: a second export into the same
// full reload would load its rows twice.
TEST_F(ExportRun, CompanyListedTwiceIsExportedOnce) {
    RecordingSink sink;
    RunResult r = run_export(settings({ACME, RAVI, ACME}), sink, log_, std::nullopt, Date{2024, 4, 30}, {}, clock_);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(sink.count("begin_company", ACME), 1u);
    EXPECT_EQ(sink.count("commit_company", ACME), 1u);
    // One companies row for Acme and one for Ravi; a second export of Acme would make it three.
    EXPECT_EQ(sink.count("write", "companies"), 2u);
    EXPECT_EQ(with_prefix(r.lines, ACME + ": vouchers: ").size(), 1u);
    std::vector<std::string> order;
    for (const auto& c : sink.calls) {
        if (c.op == "begin_company") order.push_back(c.name);
    }
    EXPECT_THAT(order, ElementsAre(ACME, RAVI)) << "at its first place";
}

TEST_F(ExportRun, CompaniesNoLongerConfiguredAreDropped) {
    first_dump();
    DumpSink sink(dump_);
    // Counted before the run, because the run removes these rows and the expected line has to
    // state their number.
    const std::size_t ravi = company_lines(dump_ / "vouchers.jsonl", RAVI).size();
    RunResult r = run_export(settings({ACME}), sink, log_, std::nullopt, Date{2024, 6, 30}, {}, clock_);
    EXPECT_TRUE(r.ok);
    // Never without a word: a line, and a warning in the log.
    const std::string removed = RAVI + ": no longer in the settings, its " + std::to_string(ravi) +
                                " vouchers of the last run are removed";
    // Acme's five check lines come first and the removal last, so the message about a company that
    // is no longer in the settings closes the result.
    EXPECT_THAT(r.lines, ElementsAre(HasSubstr(ACME), HasSubstr(ACME), HasSubstr(ACME), HasSubstr(ACME),
                                     HasSubstr(ACME), removed));
    EXPECT_THAT(memory_.records(), Contains(::testing::Field(&testing::LogRecord::message, removed)));
    EXPECT_EQ(r.companies.back().outcome, "removed");
    EXPECT_THAT(DumpSink(dump_).loaded_companies(), ElementsAre(ACME));
    EXPECT_TRUE(company_lines(dump_ / "vouchers.jsonl", RAVI).empty());
    // A books end after the last date changes nothing.
    for (const auto& m : memory_.messages()) EXPECT_THAT(m, Not(HasSubstr("last voucher / period end")));
    EXPECT_THAT(testing::read_file(dump_ / "companies.jsonl"), HasSubstr("\"synced_to\": \"2024-06-30\""));
}

TEST_F(ExportRun, DryRunCountsWhatWasWrittenAndKeepsNothing) {
    DryRunSink counted;
    // The recording sink passes each call on to the dry run's sink, so the two counts come from
    // the same writes and can be compared table by table.
    RecordingSink sink(&counted);
    RunResult r = run_export(settings({ACME, "Not Loaded"}), sink, log_, std::nullopt, Date{2024, 5, 31}, {}, clock_);
    EXPECT_THAT(r.kept, ElementsAre("Not Loaded"));
    EXPECT_EQ(r.lines.back(), "Not Loaded: NOT EXPORTED (SyncError: company 'Not Loaded' is not open in Tally; open in "
                              "Tally: 'Acme Traders', \"Ravi's Stores\"); kept its 0 vouchers of the last successful run");
    std::map<std::string, std::int64_t> written;
    for (const auto& c : sink.calls) {
        // A table is written several times, vouchers once for each chunk, so the rows are added up
        // per table.
        if (c.op == "write") written[c.name] += static_cast<std::int64_t>(c.rows);
    }
    // The comparison below goes over the tables the dry run counted; this makes sure that none of
    // the known tables is missing from it.
    ASSERT_EQ(counted.rows.size(), TABLES.size());
    for (const auto& [table, n] : counted.rows) EXPECT_EQ(n, written[table]) << table;
    EXPECT_EQ(counted.rows.front().first, "groups") << "tables in the order first written";
    // The company that is not open in Tally gets no companies row, so one row remains for the two
    // configured names.
    EXPECT_EQ(counted.count("companies"), 1);
    EXPECT_GT(counted.count("voucher_cost_allocations"), 0);
}

// Tally's own balances against the export, end to end: the Stock-in-Hand ledger of books that
// keep stock outside the accounts is accepted at the last month end's valuation, and a ledger
// whose closing balance disagrees with its lines is reported with both figures.
TEST(ExportChecks, TallysBalancesAgainstTheExport) {
    struct Case {
        const char* name;
        bool stock_in_accounts;
        std::vector<sim::Fault> faults;
        bool ok;
    };
    // Makes Tally's closing balance of the ledger Cash disagree with its lines, by the 1000.00
    // that the last comparison in this test finds. The vouchers stay as they are, so exactly one
    // ledger is reported.
    sim::Fault cash_off = fault(sim::FaultKind::ledger_closing, "Ledger", 1);
    cash_off.text = "Cash";
    const Case cases[] = {
        {"stock kept outside the accounts", false, {}, true},
        {"a ledger's closing disagrees", true, {cash_off}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o;
        o.seed = 3;
        o.company_names = {ACME};
        o.vouchers_per_day = 4;
        o.stock_in_accounts = c.stock_in_accounts;
        sim::Simulator sim(o);
        sim.start();
        for (const auto& f : c.faults) sim.add_fault(f);
        FakeClock clock;
        Log log;
        testing::MemoryLog memory(log);
        DryRunSink sink;
        RunResult r = run_export(settings::make({.tally_url = sim.url(), .companies = std::vector<std::string>{ACME}}), sink, log,
                          std::nullopt, Date{2024, 6, 20}, {}, clock);
        EXPECT_EQ(r.ok, c.ok);
        // ok is false here without a kept company, and that is what separates checks_failed from
        // partial: the export itself went through.
        EXPECT_EQ(run_status(r.ok, r.kept), c.ok ? RunStatus::ok : RunStatus::checks_failed);
        std::smatch m;
        if (!c.stock_in_accounts) {
            // Latest month end first: the export's last date, 2024-06-20.
            const std::regex stock_line(
                "Acme Traders: Stock-in-Hand ledgers \\(Closing Stock\\): Tally closing (-?[0-9]+\\.[0-9]{2}) = stock valuation "
                "at 2024-06-20 (-?[0-9]+\\.[0-9]{2}) \\(stock kept outside the accounts: balance set from the stock, not "
                "from vouchers\\)");
            // The search also fills m: the lambda captures it by reference, and find_if stops at
            // the first match, so the groups belong to the line found. They may be read only after
            // the assertion that there was one.
            auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                     [&](const std::string& l) { return std::regex_match(l, m, stock_line); });
            ASSERT_NE(line, r.lines.end()) << ::testing::PrintToString(r.lines);
            Decimal ledgers = *Decimal::parse(m[1].str()), valued = *Decimal::parse(m[2].str());
            // The two figures need not agree to the last digit; a difference of up to 1 is
            // accepted.
            EXPECT_LE((ledgers - valued).abs(), Decimal::from_int(1));
            // The valuation is the one the month's closing-stock line logged.
            EXPECT_THAT(memory.messages(),
                        ::testing::Contains(::testing::MatchesRegex("Acme Traders 2024-06: closing stock as of 2024-06-20: "
                                                                    "[0-9]+ items, value " + m[2].str() + " \\(0s\\)")));
            EXPECT_THAT(r.lines, ::testing::Contains("Acme Traders: ledgers: 60, closing balance differs from opening + "
                                                     "vouchers: 0"));
        } else {
            EXPECT_THAT(r.lines, ::testing::Contains("Acme Traders: ledgers: 60, closing balance differs from opening + "
                                                     "vouchers: 1"));
            const std::regex cash_line("Acme Traders:   Cash \\(Cash-in-Hand\\): Tally closing (-?[0-9]+\\.[0-9]{2}), "
                                       "opening \\+ vouchers (-?[0-9]+\\.[0-9]{2})");
            auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                     [&](const std::string& l) { return std::regex_match(l, m, cash_line); });
            ASSERT_NE(line, r.lines.end()) << ::testing::PrintToString(r.lines);
            // Tally's closing balance less the opening balance plus vouchers. Parsed as decimals,
            // the difference is exact and can be compared as text.
            EXPECT_EQ((*Decimal::parse(m[1].str()) - *Decimal::parse(m[2].str())).to_string(), "1000.00");
            // A failed check is data: everything was still written.
            EXPECT_EQ(sink.count("companies"), 1);
        }
    }
}

// Every request of one company's export, in order, with its period: the masters over the
// books' whole span, vouchers in chunks of days, and the month-end stock valued from the start
// of the month's financial year.
TEST(ExportRequests, PeriodsOfEveryRequest) {
    // The books cover two years and the export runs over the turn of the financial year on 1 April
    // 2025, so the list shows both the cut between months and the new starting date for the stock
    // valuation.
    sim::Options o;
    o.company_names = {ACME};
    o.years = 2;
    o.vouchers_per_day = 2;
    sim::Simulator sim(o);
    sim.start();
    FakeClock clock;
    Log log;
    DryRunSink sink;
    // Chunks of 10 days do not run across a month end: March gives three full chunks and one for
    // the 31st alone, after which the month's stock can be read before April begins.
    Settings s = settings::make({.tally_url = sim.url(), .companies = std::vector<std::string>{ACME}, .chunk_days = 10});
    RunResult r = run_export(s, sink, log, Date{2025, 3, 1}, Date{2025, 4, 30}, {}, clock);
    EXPECT_TRUE(r.ok);
    // The checks compare opening balance plus vouchers with the closing balance, which needs the
    // vouchers from the first day of the books on. An export from March 2025 lacks the earlier
    // ones, so the checks are left out and the run is still ok.
    EXPECT_EQ(r.lines.back(), ACME + ": ledger and stock balance checks skipped: the export does not start at the "
                                     "books' first date");

    // Turns a request into text such as "Voucher 2025-03-01 .. 2025-03-10"; one without a period
    // is its object type alone. It also checks in passing that each request names the company.
    auto text = [](const sim::RequestRecord& q) {
        std::string t = q.object_type;
        if (q.from) t += " " + q.from->iso() + " .. " + q.to->iso();
        EXPECT_EQ(q.company.value_or(""), ACME) << t;
        return t;
    };
    std::vector<std::string> requests;
    for (const auto& q : sim.requests()) requests.push_back(text(q));
    // The masters start at the first day of the books, not of the export, and end on the export's
    // last date.
    const std::string masters = " 2024-04-01 .. 2025-04-30";
    EXPECT_THAT(requests,
                ElementsAre("Company", "Company", "Group" + masters, "Ledger" + masters, "StockItem" + masters,
                            "VoucherType" + masters, "CostCentre" + masters, "Godown" + masters, "Unit" + masters,
                            "StockGroup" + masters, "StockCategory" + masters,
                            "Voucher 2025-03-01 .. 2025-03-10", "Voucher 2025-03-11 .. 2025-03-20",
                            "Voucher 2025-03-21 .. 2025-03-30", "Voucher 2025-03-31 .. 2025-03-31",
                            "StockItem 2024-04-01 .. 2025-03-31",
                            "Voucher 2025-04-01 .. 2025-04-10", "Voucher 2025-04-11 .. 2025-04-20",
                            "Voucher 2025-04-21 .. 2025-04-30", "StockItem 2025-04-01 .. 2025-04-30"));
    // Of the two company requests the second asks for the end of the books. Tests that let it fail
    // address it as the second request for "Company".
    EXPECT_EQ(sim.requests()[1].fetch, "Name, LastVoucherDate, EndingAt");
}

// A sink that fails at one operation, the way a destination that breaks or a cancel does.
class FailingSink final : public Sink {
public:
    FailingSink(std::string op, std::function<void()> fail) : op_(std::move(op)), fail_(std::move(fail)) {}
    std::vector<std::string> ops;

    void begin() override { at("begin"); }
    void begin_company(const std::string&) override { at("begin_company"); }
    void write(std::string_view table, const Rows&) override {
        // Writes to the vouchers table have a name of their own, so a test can let the masters
        // through and fail at the first chunk of vouchers.
        at(table == "vouchers" ? "write vouchers" : "write");
    }
    void commit_company(const std::string&) override { at("commit_company"); }
    std::int64_t keep_company(const std::string&) override {
        at("keep_company");
        return 0;
    }
    std::vector<std::string> loaded_companies() override {
        at("loaded_companies");
        return {};
    }
    void finish() override { at("finish"); }
    void abort(const std::string&) override { at("abort"); }

private:
    void at(const std::string& op) {
        // Recorded before the failure is raised, so the failing operation is the last in the list
        // when the run stops at once.
        ops.push_back(op);
        if (op == op_) fail_();
    }
    std::string op_;
    std::function<void()> fail_;
};

// A run keeps a company when Tally or the export fails for it. A cancel, a failing destination or
// an error from keep_company itself concerns the whole run and passes straight to the caller, with
// no finish, no abort and no attempt at the next company.
TEST_F(ExportRun, OnlyTallyAndExportFailuresKeepACompany) {
    struct Case {
        const char* name;
        std::string op;
        std::function<void()> fail;
        std::vector<std::string> companies;
        const char* kind;
    };
    // In the last case the company that is not open in Tally comes first, so keep_company is
    // called, and fails, before Acme is begun.
    const Case cases[] = {
        {"cancelled while writing", "write vouchers", [] { throw Cancelled("cancelled"); }, {ACME, RAVI}, "Cancelled"},
        {"destination fails", "write vouchers", [] { throw ClickHouseError("insert failed"); }, {ACME, RAVI},
         "ClickHouseError"},
        {"committing fails", "commit_company", [] { throw UploadError("commit refused"); }, {ACME, RAVI}, "UploadError"},
        {"keeping fails", "keep_company", [] { throw UploadError("keep refused"); }, {"Not Loaded", ACME}, "UploadError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingSink sink(c.op, c.fail);
        try {
            run_export(settings(c.companies), sink, log_, std::nullopt, Date{2024, 4, 30}, {}, clock_);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            // Caught by the base class; kind tells which error it was, so the test also notices an
            // error that was wrapped or replaced on its way out.
            EXPECT_STREQ(e.kind(), c.kind);
        }
        EXPECT_EQ(sink.ops.back(), c.op) << "the run left at once";
        EXPECT_EQ(std::count(sink.ops.begin(), sink.ops.end(), "finish"), 0);
        EXPECT_EQ(std::count(sink.ops.begin(), sink.ops.end(), "abort"), 0) << "aborting is the caller's";
        if (c.op != "keep_company") {
            EXPECT_EQ(std::count(sink.ops.begin(), sink.ops.end(), "keep_company"), 0);
        }
    }
}

// A Tally in front of tally-sim that answers every request holding `marker` (a piece of the
// request document) with an empty collection, as a Tally does when a collection finds nothing;
// or, given `rewrite`, with tally-sim's answer rewritten by it.
class EmptyAnswers {
public:
    using Rewrite = std::function<std::string(std::string)>;
    // The marker is given as plain text and converted once, because the requests arrive as
    // UTF-16LE and are searched as raw bytes.
    EmptyAnswers(int sim_port, const std::string& marker, Rewrite rewrite = nullptr)
        : wanted_(testing::to_utf16le(marker)), rewrite_(std::move(rewrite)), sim_("127.0.0.1", sim_port) {
        sim_.set_read_timeout(60);
        server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
            const bool wanted = req.body.find(wanted_) != std::string::npos;
            // An empty collection needs nothing from tally-sim and is answered here; a rewrite
            // works on the real answer and so goes on to the forwarding below.
            if (wanted && !rewrite_) {
                res.set_content("<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
                                "<COLLECTION></COLLECTION></DATA></BODY></ENVELOPE>",
                                "text/xml; charset=utf-8");
                return;
            }
            // The server may handle requests on several threads while there is one client towards
            // tally-sim, so forwarding is done one request at a time.
            std::lock_guard<std::mutex> lock(mutex_);
            auto answer = sim_.Post("/", req.body, req.get_header_value("Content-Type"));
            if (!answer) {
                res.status = 502;
                return;
            }
            res.status = answer->status;
            res.set_content(wanted ? rewrite_(answer->body) : answer->body, answer->get_header_value("Content-Type"));
        });
        // Bound here and not in the thread, so that the port is known and url is valid as soon as
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~EmptyAnswers() {
        // Stopping makes the listening call return, which lets the join end. Without the join the
        // thread's destructor would terminate the process, and the handler could use members
        // already destroyed.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string wanted_;
    Rewrite rewrite_;
    std::mutex mutex_;
    httplib::Client sim_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Only Ravi's URL leads to the proxy, so Acme is exported as usual and the run still finishes. For
// Ravi the empty ledger answer has to be refused, as loading it would replace the company's data
// with books that have no ledgers.
TEST_F(ExportRun, NoLedgersFromTallyKeepsTheCompany) {
    EmptyAnswers tally(sim_.port(), "<TYPE>Ledger</TYPE>");
    RecordingSink sink;
    sink.kept_vouchers = 4;
    RunResult r = run_export(settings({ACME, RAVI}, {{RAVI, tally.url()}}), sink, log_, std::nullopt, Date{2024, 4, 30}, {},
                      clock_);
    EXPECT_THAT(r.kept, ElementsAre(RAVI));
    EXPECT_EQ(r.lines.back(), RAVI + ": NOT EXPORTED (SyncError: Tally returned no ledgers for \"Ravi's Stores\"); "
                                     "kept its 4 vouchers of the last successful run");
    // Nothing of the company reached the sink: the masters are written only after the guard.
    auto begin = std::find_if(sink.calls.begin(), sink.calls.end(),
                              [](const auto& c) { return c.op == "begin_company" && c.name == RAVI; });
    ASSERT_NE(begin, sink.calls.end());
    // The call right after the company's begin is already its keep, so no master table was written
    // in between, not even one read before the ledgers.
    EXPECT_EQ((begin + 1)->op, "keep_company");
    EXPECT_EQ(sink.count("finish"), 1u);
}

TEST_F(ExportRun, AValueTooLongForATableKeepsTheCompanyAndIsNamed) {
    // The first narration of every answer of Ravi's vouchers grows by 1 MB of text: the
    // company is refused with the table and the voucher named before any of its vouchers
    // reach the sink, and keeps its last data; the log shows no long value.
    const std::string narration_end = testing::to_utf16le("</NARRATION>");
    EmptyAnswers tally(sim_.port(), "<TYPE>Voucher</TYPE>", [&](std::string body) {
        const std::size_t at = body.find(narration_end);
        if (at != std::string::npos) body.insert(at, testing::to_utf16le(std::string(MAX_VALUE_BYTES, 'n')));
        return body;
    });
    RecordingSink sink;
    sink.kept_vouchers = 4;
    RunResult r = run_export(settings({ACME, RAVI}, {{RAVI, tally.url()}}), sink, log_, std::nullopt, Date{2024, 4, 30}, {},
                             clock_);
    EXPECT_THAT(r.kept, ElementsAre(RAVI));
    EXPECT_THAT(r.lines.back(), ::testing::MatchesRegex("Ravi's Stores: NOT EXPORTED \\(SyncError: vouchers: the narration of "
                                                        "guid '[^']+' holds 1048[0-9]{3} bytes, more than the 1 MB a "
                                                        "value may hold; nothing loaded\\); kept its 4 vouchers of the "
                                                        "last successful run"));
    auto begin = std::find_if(sink.calls.begin(), sink.calls.end(),
                              [](const auto& c) { return c.op == "begin_company" && c.name == RAVI; });
    auto keep = std::find_if(begin, sink.calls.end(), [](const auto& c) { return c.op == "keep_company"; });
    ASSERT_NE(keep, sink.calls.end());
    // Masters may have been written before the refusal, as they are read from requests the proxy
    // leaves alone; the check is therefore on the vouchers table and not on the absence of writes.
    for (auto it = begin; it != keep; ++it) EXPECT_NE(it->name, "vouchers") << "a voucher of Ravi's was written";
    for (const auto& m : memory_.messages()) EXPECT_LT(m.size(), 2000u) << m.substr(0, 300);
}

TEST_F(ExportRun, MonthEndWithoutStockRows) {
    // The marker is the list of fields for closing stock, not the object type: the stock item
    // masters ask for the same type and have to pass unchanged, or there would be no items to
    // compare.
    EmptyAnswers tally(sim_.port(), "<FETCH>" + std::string(extract::STOCK_CLOSING_FETCH) + "</FETCH>");
    DryRunSink sink;
    RunResult r = run_export(settings({ACME}, {{ACME, tally.url()}}), sink, log_, std::nullopt, Date{2024, 5, 31}, {}, clock_);
    EXPECT_TRUE(r.kept.empty());
    // The empty month ends add no rows, yet the company is exported and not kept: unlike missing
    // ledgers, missing stock rows are an allowed answer.
    EXPECT_EQ(sink.count("stock_item_monthly_closing"), 0);
    std::vector<std::string> closing;
    for (const auto& m : memory_.messages()) {
        if (m.find(": closing stock as of ") != std::string::npos) closing.push_back(m);
    }
    EXPECT_THAT(closing, ElementsAre(ACME + " 2024-04: closing stock as of 2024-04-30: 0 items, value 0 (0s)",
                                     ACME + " 2024-05: closing stock as of 2024-05-31: 0 items, value 0 (0s)"));
    // Items that moved are compared with a Tally quantity of 0, printed 0.
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.lines, ::testing::Contains(::testing::MatchesRegex(
                             "Acme Traders:   2024-04-30 .+: Tally 0, opening \\+ vouchers -?[0-9]+\\.[0-9]{4}")));
}

TEST_F(ExportRun, OpenCompaniesListsTallysCompanies) {
    // The matcher also fixes the order, which is the one the simulator was given; the names are
    // not sorted by closeness here, as there is no name to compare them with.
    EXPECT_THAT(open_companies(sim_.url(), 60, clock_), ElementsAre(ACME, RAVI));
}

}  // namespace
}  // namespace orvane
