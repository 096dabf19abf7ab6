// orvane-export run as a person or a scheduler runs it, against tally-sim on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "orvane/settings/settings.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/temp_folder.h"
#include "tally_sim/simulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The tests treat ORVANE_BINARY_DIR as the install folder: the program sits in its bin, and the
// log folder and the default .env are looked for beside bin.
const fs::path PROGRAM = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-export";

// What one finished run left behind. A status of -1 means that the shell which ran the command did
// not exit normally, so it matches none of the exit codes the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Wraps a string in single quotes for the shell. A quote inside cannot be escaped there, so it
// closes the string, adds an escaped quote and opens the string again: Ravi's becomes 'Ravi'\''s'.
// An empty string becomes '' and so still counts as an argument, which the "empty company name"
// case needs.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // Both branches build a std::string because the two sides of ?: need one common type.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Maps each path below the folder to its content, so that comparing two maps shows added, removed
// and changed files at once. File times are not part of it: a file rewritten with the same bytes
// counts as unchanged.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // The directory iterator throws on a folder that does not exist; a dump that was not made
    // gives an empty map instead.
    if (!fs::exists(dir)) return files;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        // The lock file tells the last run's time and process: its content is no data.
        if (entry.path().filename() == ".orvane-export.lock") continue;
        // Folders get the marker "<dir>", so even an empty folder left behind, such as a work
        // folder, makes two snapshots differ and counts towards size().
        files[fs::relative(entry.path(), dir).generic_string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    }
    return files;
}

// A fault on voucher answers that StatusWords uses to make the program's own checks fail: the run
// ends with status 3 and a check warning.
sim::Fault unbalanced_voucher() {
    sim::Fault f;
    f.kind = sim::FaultKind::unbalance;
    f.object_type = "Voucher";
    return f;
}

// Each test gets its own simulator, temporary folder, settings file and log name, since gtest
// builds a new fixture object per test. The usual course is settings() to write the file, run() to
// start the program and wait for it, then checks on the Outcome, the dump folder and the log.
// Tests that must signal the program while it runs start it themselves with fork.
class ExportCli : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options o;
        // A fixed seed keeps the simulated books the same from run to run. The dates, item count
        // and company names set here are repeated as literals in the expected texts below.
        o.seed = 5;
        o.companies = 2;
        // The apostrophe in the second name is there on purpose: it has to pass through the
        // settings file, the shell, JSON, SQL and the messages that quote names.
        o.company_names = {"Acme Traders", "Ravi's Stores"};
        o.vouchers_per_day = 3;
        o.ledgers = 35;
        // The closing stock pattern in the incremental test asks for "8 items", so a change here
        // has to be made there too.
        o.stock_items = 8;
        sim_ = std::make_unique<sim::Simulator>(o);
        sim_->start();
        // The log goes to {install folder}/logs/{settings file's name}.log; a name of this
        // test's own keeps parallel tests apart.
        name_ = "cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The log takes its name from the settings file, so both are built from name_; a test that
        // uses another settings file would not find its log at log_.
        env_ = temp_ / (name_ + ".env");
        log_ = fs::path(ORVANE_BINARY_DIR) / "logs" / (name_ + ".log");
        // A log left under the same name, which can happen once a process id is used again, would
        // satisfy or upset the checks on the log's content and on its absence.
        fs::remove(log_);
    }
    // The log lies under ORVANE_BINARY_DIR and not in temp_, so it has to be removed on its own.
    void TearDown() override { fs::remove(log_); }

    // Several companies go into one string, separated by semicolons. Tests call this again between
    // two runs to change the configured companies while the dump folder stays the same.
    void settings(const std::string& companies) {
        write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=" + companies + "\n");
    }
    // `environment`: NAME=value pairs the program gets besides the test's own environment.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        // The environment must not override the settings file.
        std::string command = "env -u TALLY_URL -u TALLY_COMPANY -u TALLY_FROM_DATE -u CLICKHOUSE_URL -u ORVANE_HOME";
        // env(1) takes its -u options first, then NAME=value pairs, then the command. A name unset
        // above can therefore be given again here, and "TALLY_COMPANY=" makes the variable set but
        // empty, which is not the same as unset.
        for (const auto& variable : environment) command += " " + shell_quote(variable);
        command += " " + shell_quote(PROGRAM.string());
        for (const auto& a : args) command += " " + shell_quote(a);
        // Both streams go to files, so the program sees no terminal. The next run writes to the
        // same two files; what a test needs of an earlier run has to come from its Outcome.
        command += " >" + shell_quote((temp_ / "out").string()) + " 2>" + shell_quote((temp_ / "err").string());
        int raw = std::system(command.c_str());
        Outcome o;
        // std::system returns a wait status and not the exit code: an exit with 3 has to be
        // unpacked with WEXITSTATUS, which has a meaning only if WIFEXITED holds.
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = read_file(temp_ / "out");
        o.err = read_file(temp_ / "err");
        return o;
    }

    std::unique_ptr<sim::Simulator> sim_;
    // Members are initialised in the order of their declaration and dump_ is built from temp_, so
    // temp_ has to stay above it.
    TempFolder temp_;
    std::string name_;
    // Both are empty until SetUp has worked out name_.
    fs::path env_, log_;
    // Only a path: the folder is not created here, and some tests check that a run did not create
    // it either.
    fs::path dump_ = temp_ / "dump";
};

// The books begin on 2024-04-01, so a run up to 2024-06-30 covers April, May and June; the "3
// month ends" expected below are the ends of those months.
TEST_F(ExportCli, DumpOfTwoCompaniesPassesAndLogs) {
    settings("Acme Traders; Ravi's Stores");
    Outcome o = run({"--env", env_.string(), "--to", "2024-06-30", "--dump", dump_.string()});
    // The rest reads files that only a successful run leaves, so the test stops here and prints
    // both streams.
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, HasSubstr(" INFO check: Acme Traders: vouchers: "));
    EXPECT_THAT(o.out, HasSubstr(" INFO check: Ravi's Stores: monthly closing stock: 3 month ends, item quantities "
                                 "differing from opening + vouchers: 0\n"));
    EXPECT_THAT(o.out, HasSubstr(" INFO status: ok\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("\x1b[K"))) << "no progress line when the output is not a terminal";
    // Every line: local time, level, message.
    std::string log = read_file(log_);
    // MatchesRegex has to match the whole text, not a part of it: a single log line without time
    // or level, or a message broken over two lines, fails the check.
    EXPECT_THAT(log, ::testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (INFO|WARNING|ERROR) [^\n]*\n)+"));
    EXPECT_THAT(log, HasSubstr(" INFO Acme Traders: books from 2024-04-01, exporting 2024-04-01 .. 2024-06-30\n"));
    // snapshot() leaves out the lock file, so it is not among the 20.
    EXPECT_EQ(snapshot(dump_).size(), 20u) << "the 19 tables and the record beside them";
    EXPECT_THAT(read_file(dump_ / "companies.jsonl"), ::testing::StartsWith("{\"company\": \"Acme Traders\", "));
}

TEST_F(ExportCli, OnlyKeepsTheOtherCompanyOfTheDump) {
    settings("Acme Traders; Ravi's Stores");
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-05-31", "--dump", dump_.string()}).status, 0);
    // Picks one company's lines out of a table by their beginning. This works without parsing JSON
    // because the company is the first field of each line; the quote and comma after the name keep
    // a longer name with the same beginning from matching.
    auto lines_of = [&](const std::string& table, const std::string& company) {
        std::vector<std::string> out;
        std::istringstream in(read_file(dump_ / (table + ".jsonl")));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("{\"company\": \"" + company + "\", ", 0) == 0) out.push_back(line);
        }
        return out;
    };
    // Taken from the run of both companies up to 31 May. The second run covers Acme Traders alone
    // up to 30 June, so Ravi's Stores must come out with the same lines in the same order.
    const auto ravi = lines_of("voucher_ledger_entries", "Ravi's Stores");
    const std::size_t ravi_vouchers = lines_of("vouchers", "Ravi's Stores").size();
    // Without vouchers here, the comparison after the second run would hold between two empty
    // lists and prove nothing.
    ASSERT_GT(ravi_vouchers, 0u);

    Outcome o = run({"--env", env_.string(), "--to", "2024-06-30", "--only", "Acme Traders", "--dump", dump_.string()});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // The count in the message is checked against the lines counted in the dump before the run,
    // not against a fixed number.
    EXPECT_THAT(o.out, HasSubstr(" INFO check: Ravi's Stores: not in this run, kept its " + std::to_string(ravi_vouchers) +
                                 " vouchers of the last run\n"));
    EXPECT_EQ(lines_of("voucher_ledger_entries", "Ravi's Stores"), ravi);
    EXPECT_THAT(read_file(dump_ / "companies.jsonl"), HasSubstr("\"synced_to\": \"2024-06-30\""));
    EXPECT_EQ(snapshot(dump_).size(), 20u) << "the 19 tables and the record beside them";
}

TEST_F(ExportCli, ProgressLineOnATerminal) {
    // std::system gives 0 if the shell finds script; otherwise the test is skipped, since nothing
    // else here provides a terminal.
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    settings("Acme Traders");
    // script(1) gives the program a terminal and copies what it shows into the output file.
    std::string inner = "env -u TALLY_URL -u TALLY_COMPANY " + shell_quote(PROGRAM.string()) + " --env " +
                        shell_quote(env_.string()) + " --to 2024-05-31 --dry-run";
    // With -e script ends with the exit status of the command it ran, which the check below relies
    // on. Its own record goes to /dev/null; what the terminal shows arrives on standard output and
    // is kept in the file.
    std::string command = "script -qec " + shell_quote(inner) + " /dev/null >" + shell_quote((temp_ / "tty").string()) +
                          " 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The text holds the raw control characters: a carriage return and ESC[K come before each new
    // state of the progress line.
    std::string shown = read_file(temp_ / "tty");
    // The month's position among the company's months and the vouchers so far.
    EXPECT_THAT(shown, ::testing::ContainsRegex("\r\x1b\\[KAcme Traders: month 2 of 2 \\(2024-05\\), [0-9,]+ vouchers so far"));
    // Log lines first clear the progress line, so none is ever glued to one.
    EXPECT_THAT(shown, ::testing::ContainsRegex("vouchers so far[a-z ,]*\r\x1b\\[K2"));
    EXPECT_THAT(shown, HasSubstr(" INFO status: ok"));
}

// A Tally that does not answer at once: every retry is a WARNING in the log, and the
// progress line says that Tally is being tried again and when. The run is stopped with
// Ctrl-C inside the wait, so the test never sits through it.
TEST_F(ExportCli, TallyRetriesAreWarningsAndShownOnTheProgressLine) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    settings("Acme Traders");
    // The fault is limited to voucher requests, so the run gets as far as reading Acme Traders and
    // the warning can name the company.
    sim::Fault busy;
    busy.kind = sim::FaultKind::http_error;
    busy.status = 503;
    busy.object_type = "Voucher";
    sim_->add_fault(busy);

    // The first file is filled by script with what the terminal shows, the second by the inner
    // shell with its process id. Both are read while the run is still going.
    const fs::path shown_file = temp_ / "tty", pid_file = temp_ / "exporter.pid";
    // The shell inside script(1) writes its pid and becomes the exporter, so that the
    // interrupt reaches the exporter itself, as Ctrl-C on a terminal does.
    const std::string inner = "echo $$ >" + shell_quote(pid_file.string()) +
                              "; exec env -u TALLY_URL -u TALLY_COMPANY -u ORVANE_HOME " + shell_quote(PROGRAM.string()) +
                              " --env " + shell_quote(env_.string()) + " --to 2024-05-31 --dry-run";
    // A plain std::system would return only after the run has ended, but this test has to look at
    // the output and send a signal while the program waits. The strings the child uses are built
    // before the fork.
    pid_t script = fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
        int fd = open(shown_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        if (null >= 0) dup2(null, 0);
        // The -f flag makes script write out its output at once; without it the polling below
        // might not see the progress line in time. The last argument needs the cast because execlp
        // takes a variable argument list that must end with a null char pointer.
        execlp("script", "script", "-qfec", inner.c_str(), "/dev/null", static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit leaves at once, so the child does not go on as a
        // second copy of the test program or run its exit handlers.
        _exit(127);
    }
    // The log line carries the address and the HTTP status, the progress line below a shorter text
    // without them.
    const std::string warning = " WARNING Acme Traders: Tally at " + sim_->url() +
                                " did not answer (HTTP error: 503 Service Unavailable), trying again in 10 s (attempt 2 of 3)\n";
    const std::string progress = "Acme Traders: Tally did not answer, trying again in 10 s (attempt 2 of 3)";
    // True once the message stands both on the terminal and in the log. The log is looked for
    // first, since this may be asked before the program has created it.
    auto seen = [&] {
        return read_file(shown_file).find(progress) != std::string::npos &&
               fs::exists(log_) && read_file(log_).find(warning) != std::string::npos;
    };
    // Polls for at most 800 times 25 ms, about 20 seconds, and goes on as soon as both texts are
    // there.
    for (int i = 0; i < 800 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Kept in a variable and checked only after the child has ended, so that a failure does not
    // leave the program running.
    const bool retry_seen = seen();
    pid_t exporter = 0;
    std::istringstream(read_file(pid_file)) >> exporter;
    // If the pid file could not be read, exporter is 0, and kill with 0 would send the interrupt
    // to the test's own process group.
    if (exporter > 0) kill(exporter, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(script, &status, 0), script);
    const std::string shown = read_file(shown_file);
    EXPECT_TRUE(retry_seen) << shown;
    // Carriage return and ESC[K come right before the text: the line is cleared before the retry
    // message is drawn.
    EXPECT_THAT(shown, HasSubstr("\r\x1b[K" + progress));
    ASSERT_TRUE(WIFEXITED(status)) << shown;
    // 130 is 128 plus 2, the number of SIGINT, the shell's convention for a run ended by Ctrl-C.
    // script hands it on because of its -e flag.
    EXPECT_EQ(WEXITSTATUS(status), 130) << shown;
    EXPECT_THAT(read_file(log_), HasSubstr(warning));
    EXPECT_THAT(read_file(log_), HasSubstr(" ERROR interrupted (Ctrl-C)"));
}

// A company that leaves the settings is named with the vouchers it loses; a configured
// company that Tally does not have open is named with those it has, the closest first.
TEST_F(ExportCli, CompaniesThatLeaveTheSettingsOrAreNotOpenAreNamed) {
    settings("Acme Traders; Ravi's Stores");
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-05-31", "--dump", dump_.string()}).status, 0);
    // Counted from the dump of the first run, so that the warning of the next run can be checked
    // for the exact number it says is lost.
    std::size_t ravi_vouchers = 0;
    {
        std::istringstream in(read_file(dump_ / "vouchers.jsonl"));
        // rfind with position 0 looks only at the start of the line; the comparison adds 1 for
        // each line of Ravi's Stores and 0 for the others.
        for (std::string line; std::getline(in, line);) ravi_vouchers += line.rfind("{\"company\": \"Ravi's Stores\", ", 0) == 0;
    }
    ASSERT_GT(ravi_vouchers, 0u);

    // The dump still holds both companies while the settings now name one. Unlike a run with
    // --only, which keeps the other company, this one must remove it.
    settings("Acme Traders");
    Outcome o = run({"--env", env_.string(), "--to", "2024-05-31", "--dump", dump_.string()});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(" WARNING Ravi's Stores: no longer in the settings, its " + std::to_string(ravi_vouchers) +
                                 " vouchers of the last run are removed\n"));
    EXPECT_THAT(read_file(dump_ / "vouchers.jsonl"), Not(HasSubstr("\"Ravi's Stores\"")));

    // The name without its apostrophe is close to an open company but not equal to it, so it is
    // refused and not matched loosely. Acme Traders is still exported, hence status 4 and not 1.
    settings("Acme Traders; Ravis Stores");
    o = run({"--env", env_.string(), "--to", "2024-05-31", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 4) << o.out << o.err;
    // In the list of open companies a name stands in single quotes unless it holds an apostrophe
    // itself, in which case double quotes are used.
    EXPECT_THAT(o.out, HasSubstr(" ERROR Ravis Stores: SyncError: company 'Ravis Stores' is not open in Tally; open in "
                                 "Tally: \"Ravi's Stores\", 'Acme Traders'"));
}

// TALLY_MODE=incremental as the README tells it: a line per month with its vouchers and what
// changed of them, the month-end stock carried or read, and the run's last line, what it read
// from Tally against what a full reload reads. The first run has nothing to carry and reads in
// full; the second, after a voucher of June was altered, one deleted and one added, carries
// April and May whole.
TEST_F(ExportCli, IncrementalRunsTellEachMonthAndWhatTheyRead) {
    // Written directly because settings() has no place for TALLY_MODE.
    write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=Acme Traders\nTALLY_MODE=incremental\n");
    // The figures one run prints for a month. A value of -1 means that the line did not tell it,
    // which differs from a told 0. lines_of fills the numbers by position, so the order of the
    // members matters.
    struct Month {
        long long vouchers = -1, unchanged = -1, changed = -1, added = -1, deleted = -1, ledger_lines = -1, item_lines = -1;
        std::string closing;  // "value V (carried from the last run)" or "value V (read)"
    };
    // All that is taken from one run's output. The two _at members are line indexes, used to check
    // that the line on the amount read comes after the last month line.
    struct Lines {
        std::map<std::string, Month> months;
        double read_mb = -1, full_mb = -1, percent = -1;
        std::size_t month_lines = 0, last_month_at = 0, read_at = 0;
    };
    // Groups: month, vouchers, ledger lines, item lines. A comma has to follow "vouchers"
    // directly, so this does not match the form with a bracket of changes after that word.
    const std::regex plain_month(R"(INFO Acme Traders (\d{4}-\d{2}): (\d+) vouchers, (\d+) ledger lines, (\d+) item lines.* \([\d.]+ MB from Tally, waited for Tally \d+s, total \d+s, peak memory \d+ MB\)$)");
    // The form of a month compared with the last run. Groups: month, vouchers, unchanged, changed,
    // new, deleted, ledger lines, item lines.
    const std::regex changed_month(R"(INFO Acme Traders (\d{4}-\d{2}): (\d+) vouchers \((\d+) unchanged, (\d+) changed, (\d+) new, (\d+) deleted\), (\d+) ledger lines, (\d+) item lines.* \([\d.]+ MB from Tally, waited for Tally \d+s, total \d+s, peak memory \d+ MB\)$)");
    // The last group holds either the words for a carried value or the seconds it took to read
    // one; lines_of tells the two cases apart by it.
    const std::regex closing(R"(INFO Acme Traders (\d{4}-\d{2}): closing stock as of \d{4}-\d{2}-\d{2}: 8 items, value ([\d.]+) \((carried from the last run|\d+s)\)$)");
    const std::regex read(R"(INFO read ([\d.]+) MB from Tally; a full reload of the same companies reads ([\d.]+) MB \(([\d.]+)%\)$)");
    // Goes through the output once and tries the patterns on each line. Lines that match none are
    // passed over but still counted in `at`, so the positions refer to the whole output.
    auto lines_of = [&](const Outcome& o) {
        Lines out;
        std::istringstream in(o.out);
        std::size_t at = 0;
        for (std::string line; std::getline(in, line); ++at) {
            std::smatch m;
            if (std::regex_search(line, m, changed_month)) {
                // This replaces the month's whole entry, closing included. It works because a
                // month's closing stock line is printed after its month line; in the other order
                // the value would be lost.
                out.months[m[1]] = {std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5]),
                                    std::stoll(m[6]), std::stoll(m[7]), std::stoll(m[8]), ""};
            } else if (std::regex_search(line, m, plain_month)) {
                out.months[m[1]] = {std::stoll(m[2]), -1, -1, -1, -1, std::stoll(m[3]), std::stoll(m[4]), ""};
            } else if (std::regex_search(line, m, closing)) {
                // The origin is cut down to "(carried)" or "(read)". The seconds are dropped
                // because they differ between runs and would spoil the comparison of the two
                // values.
                out.months[m[1]].closing = "value " + m[2].str() + (m[3] == "carried from the last run" ? " (carried)" : " (read)");
                continue;
            } else if (std::regex_search(line, m, read)) {
                out.read_mb = std::stod(m[1]), out.full_mb = std::stod(m[2]), out.percent = std::stod(m[3]);
                out.read_at = at;
                continue;
            } else {
                continue;
            }
            // Only the two month patterns get here; the other branches have gone on to the next
            // line.
            ++out.month_lines;
            out.last_month_at = at;
        }
        return out;
    };

    Outcome first = run({"--env", env_.string(), "--to", "2024-06-30", "--dump", dump_.string()});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr(" INFO Acme Traders: read in full: the destination holds no rows of it\n"));
    const Lines full = lines_of(first);
    ASSERT_EQ(full.month_lines, 3u) << first.out;
    for (const char* month : {"2024-04", "2024-05", "2024-06"}) {
        SCOPED_TRACE(month);
        ASSERT_TRUE(full.months.count(month)) << first.out;
        // -1 shows that the plain form of the line was printed, the one without a bracket of
        // changes.
        EXPECT_EQ(full.months.at(month).unchanged, -1) << "a month read in full has nothing to compare";
        EXPECT_THAT(full.months.at(month).closing, ::testing::EndsWith(" (read)"));
    }
    EXPECT_GT(full.read_mb, 0.0) << first.out;
    // Both figures are read from the same printed line, so they can be compared exactly although
    // they are doubles.
    EXPECT_EQ(full.full_mb, full.read_mb) << "read in full, it read what a full reload reads";
    EXPECT_EQ(full.percent, 100.0);
    EXPECT_GT(full.read_at, full.last_month_at);

    // All three edits carry dates in June 2024, so April and May stay untouched and June must show
    // exactly one voucher changed, one deleted and one new.
    sim_->edit("Acme Traders", std::vector<std::string>{"alter:20240610:1:110", "delete:20240612:2", "add:20240614"});
    Outcome second = run({"--env", env_.string(), "--to", "2024-06-30", "--dump", dump_.string()});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, Not(HasSubstr(": read in full: ")));
    const Lines inc = lines_of(second);
    ASSERT_EQ(inc.month_lines, 3u) << second.out;
    long long vouchers = 0;
    for (const char* month : {"2024-04", "2024-05", "2024-06"}) {
        SCOPED_TRACE(month);
        ASSERT_TRUE(inc.months.count(month)) << second.out;
        const Month& was = full.months.at(month);
        const Month& now = inc.months.at(month);
        vouchers += now.vouchers;
        // Deleted vouchers are left out of the sum because they are no longer part of the month's
        // count.
        EXPECT_EQ(now.unchanged + now.changed + now.added, now.vouchers) << "every voucher of the month told";
        if (std::string(month) == "2024-06") {
            EXPECT_EQ(now.changed, 1);
            EXPECT_EQ(now.added, 1);
            EXPECT_EQ(now.deleted, 1);
            EXPECT_EQ(now.vouchers, was.vouchers) << "one deleted, one added";
            EXPECT_THAT(now.closing, ::testing::EndsWith(" (read)")) << "a changed month's stock is valued anew";
        } else {
            // In an untouched month each voucher of the first run has to come back as unchanged,
            // with the same number of ledger and item lines.
            EXPECT_EQ(now.unchanged, was.vouchers);
            EXPECT_EQ(now.changed + now.added + now.deleted, 0);
            EXPECT_EQ(now.ledger_lines, was.ledger_lines);
            EXPECT_EQ(now.item_lines, was.item_lines);
            // Cuts the six characters "(read)" off the first run's text and puts the new origin in
            // their place: "value 12.50 (read)" becomes "value 12.50 (carried)". The amount has to
            // be the same to the last digit.
            EXPECT_EQ(now.closing, was.closing.substr(0, was.closing.size() - 6) + "(carried)")
                << "carried with the value of the last run";
        }
    }
    std::istringstream dumped(read_file(dump_ / "vouchers.jsonl"));
    long long lines = 0;
    for (std::string line; std::getline(dumped, line);) ++lines;
    EXPECT_EQ(vouchers, lines) << "the month lines add up to the vouchers the dump holds";

    // The last line: a fraction of a full reload, which is what the first run read.
    EXPECT_EQ(inc.full_mb, full.read_mb) << second.out;
    EXPECT_GT(inc.read_mb, 0.0);
    // A loose upper limit: with one of three months changed the run still has to read something,
    // but well under what a reload reads.
    EXPECT_LT(inc.percent, 50.0) << "three vouchers changed of " << vouchers;
    // All three figures come from printed text, so the share worked out from the two amounts may
    // be a little off; 5 percentage points leave room for rounding.
    EXPECT_NEAR(inc.percent, 100.0 * inc.read_mb / inc.full_mb, 5.0) << "the share agrees with the two figures";
    EXPECT_GT(inc.read_at, inc.last_month_at);

    // The summary tells the run as it went: the company's period, and the vouchers it read of
    // Tally (the day summaries, light lists and changed vouchers), which are not nothing.
    EXPECT_THAT(second.out, HasSubstr("\n  company    Acme Traders: exported 2024-04-01 .. 2024-06-30, " +
                                      std::to_string(vouchers) + " vouchers (read incrementally)\n"
                                      "  period     2024-04-01 .. 2024-06-30\n"));
    std::smatch time;
    // The match results hold iterators into the searched string, so the string has to live as long
    // as `time` is used.
    const std::string out = second.out;
    ASSERT_TRUE(std::regex_search(out, time, std::regex(R"(\n  time       \d+ s, ([\d.]+) MB of vouchers from Tally\n)"))) << out;
    EXPECT_GT(std::stod(time[1]), 0.0) << out;
    EXPECT_LE(std::stod(time[1]), inc.read_mb) << "a part of all it read of Tally";
}

TEST_F(ExportCli, DryRunCountsEveryTable) {
    settings("Acme Traders");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dry-run"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // The line break and two spaces before the name, and the spaces and digits after it, tie the
    // match to a whole row of the summary. A table whose name merely begins with this one does not
    // satisfy it.
    for (auto table : TABLES) EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  " + std::string(table) + " +[0-9]+\n")) << table;
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  companies +1\n"));
}

TEST_F(ExportCli, StatusWords) {
    // One run and how it must end: the settings' companies, the faults set in the simulator, the
    // exit status and a text that has to appear in the output.
    struct Case {
        const char* name;
        std::string companies;
        std::vector<sim::Fault> faults;
        int status;
        const char* status_line;
    };
    // Status 3 stands for a run whose data failed a check, 4 for one in which some company was
    // exported and another was not.
    const Case cases[] = {
        {"checks failed", "Acme Traders", {unbalanced_voucher()}, 3, " WARNING check: "},
        {"partial", "Acme Traders; Not Loaded Ltd", {}, 4, " INFO status: partial\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator serves all cases, so the unbalanced voucher of the first case would
        // otherwise still be there in the second.
        sim_->clear_faults();
        for (auto& f : c.faults) sim_->add_fault(f);
        settings(c.companies);
        Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()});
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_THAT(o.out, HasSubstr(c.status_line));
    }
}

TEST_F(ExportCli, EveryCompanyFailingLeavesTheDumpAsItWas) {
    settings("Acme Traders");
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()}).status, 0);
    auto before = snapshot(dump_);
    // The only configured company is not open, so nothing at all can be exported. That gives
    // status 1, where a run with at least one exported company gives 4.
    settings("Nobody Ltd");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvane-export: no company could be exported; nothing swapped in\n");
    // Compares names and contents of the whole dump folder, so a leftover work folder would show
    // up here as well.
    EXPECT_EQ(snapshot(dump_), before);
    EXPECT_THAT(read_file(log_), HasSubstr(" ERROR export failed: no company could be exported; nothing swapped in\n"));
}

TEST_F(ExportCli, FailingDestinationEndsTheRun) {
    settings("Acme Traders");
    // An ordinary file stands where a parent folder is needed. Creating a folder below it fails
    // for any user, root included, which refused permissions would not ensure.
    write_file(temp_ / "plain-file", "not a folder");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", (temp_ / "plain-file" / "dump").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, ::testing::StartsWith("orvane-export: cannot create "));
    EXPECT_EQ(read_file(temp_ / "plain-file"), "not a folder");
}

TEST_F(ExportCli, BadInputWritesNothing) {
    // One wrong call: the text of the settings file, the arguments and a part of the expected
    // message.
    struct Case {
        const char* name;
        std::string settings;  // the settings file's text
        std::vector<std::string> args;
        std::string message;  // in standard error
    };
    const std::string url = "TALLY_URL=" + sim_->url() + "\n";
    const std::string env = env_.string(), dump = dump_.string();
    // Each case has to be refused before anything is started. Some leave TALLY_COMPANY out and
    // still expect a message about the arguments, such as "--fast": the command line is judged
    // before the settings. The case of the missing file names another path than env_, which is
    // still written but not used.
    const Case cases[] = {
        {"no companies", url, {"--env", env, "--dump", dump}, "TALLY_COMPANY is not set in the settings file " },
        {"only not configured", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--only", "Zeta", "--dump", dump},
         "not in TALLY_COMPANY: Zeta"},
        {"date does not read", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--from", "2024-13-01", "--dump", dump},
         "--from: not a date (YYYY-MM-DD, YYYYMMDD or an ISO week date like 2024-W14-1): '2024-13-01'"},
        {"an option twice", url + "TALLY_COMPANY=Acme Traders\n",
         {"--env", env, "--to", "2024-05-31", "--to", "2024-06-30", "--dump", dump}, "--to given twice"},
        {"a switch twice", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--dry-run", "--dry-run"},
         "--dry-run given twice"},
        {"a settings file twice", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--env=" + env, "--dry-run"},
         "--env given twice"},
        {"settings date does not read", url + "TALLY_COMPANY=Acme Traders\nTALLY_FROM_DATE=soon\n", {"--env", env, "--dump", dump},
         "soon"},
        {"missing settings file", "", {"--env", (temp_ / "absent.env").string(), "--dump", dump}, "absent.env not found"},
        {"direct load without a ClickHouse address", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env},
         "orvane-export: CLICKHOUSE_URL is not set in the settings file " + env + "\n"},
        {"two destinations", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--dry-run", "--dump", dump},
         "--dry-run and --dump exclude each other"},
        {"unknown argument", url, {"--env", env, "--fast"}, "unknown argument '--fast'"},
        {"value missing", url, {"--env", env, "--dump"}, "--dump needs a value"},
        {"empty company name", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--only", "", "--dump", dump},
         "--only needs a company name"},
        {"dates in the wrong order", url + "TALLY_COMPANY=Acme Traders\n",
         {"--env", env, "--from", "2024-05-01", "--to", "2024-04-30", "--dump", dump},
         "--from 2024-05-01 is after --to 2024-04-30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(env_, c.settings);
        Outcome o = run(c.args);
        // Status 2 is kept for wrong arguments or settings, apart from 1 for a run that failed.
        EXPECT_EQ(o.status, 2);
        EXPECT_THAT(o.err, HasSubstr(c.message));
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dump_));
        // The refusal comes before the log is opened, so a wrong call does not even create a log
        // file.
        EXPECT_FALSE(fs::exists(log_));
    }
    // Looked at once after all cases: none of them may have sent a request to Tally.
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ExportCli, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Only the usage line is fixed; the text that follows it may change without touching this
    // test.
    EXPECT_THAT(help.out, ::testing::StartsWith("usage: orvane-export [--env FILE] [--from DATE] [--to DATE] "
                                                "[--only NAME]... [--allow-empty] [--full] [--dry-run | --dump DIR | "
                                                "--check] [--json] [--quiet]\n"));
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("orvane-export ") + ORVANE_VERSION + "\n");
}

// A period outside the books never replaces what a dump holds; an empty period replaces a
// company's vouchers only with --allow-empty.
TEST_F(ExportCli, APeriodWithoutVouchersLeavesTheDumpUnlessAllowed) {
    settings("Acme Traders; Ravi's Stores");
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-05-31", "--dump", dump_.string()}).status, 0);
    // The two refused runs below are compared with this state; the last run is the only one that
    // may change it.
    const auto before = snapshot(dump_);

    // The whole period lies before the books begin, for both companies, so no company is exported
    // and the status is 1.
    Outcome o = run({"--env", env_.string(), "--from", "2023-01-01", "--to", "2023-03-31", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(" ERROR Acme Traders: SyncError: the period 2023-01-01 .. 2023-03-31 ends before the "
                                 "books begin on 2024-04-01; keeping its data of the last successful run\n"));
    EXPECT_EQ(snapshot(dump_), before);

    // Tally not telling where the books end (a LINEERROR to that request), so that only the
    // empty answers show that the period lies after the last voucher.
    auto books_end_unknown = [&] {
        // Called before each of the two runs that need it. Old faults are cleared first so that
        // they do not pile up; the new one hits the second request for Company objects, so the
        // first still gets its answer.
        sim_->clear_faults();
        sim::Fault f;
        f.kind = sim::FaultKind::line_error;
        f.object_type = "Company";
        f.nth = 2;
        f.text = "no such field";
        sim_->add_fault(f);
    };
    books_end_unknown();
    // The period is empty and --allow-empty is not given, so the run has to refuse and name the
    // option that would permit it.
    o = run({"--env", env_.string(), "--from", "2025-06-01", "--to", "2025-06-10", "--only", "Acme Traders", "--dump",
             dump_.string()});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("must be allowed (orvane-export --allow-empty)"));
    EXPECT_EQ(snapshot(dump_), before);

    books_end_unknown();
    // The same call with --allow-empty: now the empty result counts, and Acme Traders loses its
    // vouchers in the dump.
    o = run({"--env", env_.string(), "--from", "2025-06-01", "--to", "2025-06-10", "--only", "Acme Traders",
             "--allow-empty", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(read_file(dump_ / "vouchers.jsonl"), Not(HasSubstr("{\"company\": \"Acme Traders\", ")));
    // Ravi's Stores was outside the run because of --only, so permission for an empty period does
    // not touch its rows.
    EXPECT_THAT(read_file(dump_ / "vouchers.jsonl"), HasSubstr("{\"company\": \"Ravi's Stores\", "));
}

// Ctrl-C or a stop while Tally is being read: the work folder goes, the dump stays as it was,
// the log says so and the exit status tells which signal it was. A work folder that a killed
// run left is removed by the next run, which says so.
TEST_F(ExportCli, AnInterruptedDumpLeavesNothingBehind) {
    settings("Acme Traders");
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()}).status, 0);
    const auto before = snapshot(dump_);
    const fs::path work = dump_ / ".orvane-export-new";
    // Both signals go through the same steps and differ only in exit status and log text. The
    // second round starts from the dump that the first must have left unchanged.
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        // The third voucher request is held by tally-sim: the run is then inside Tally.
        sim_->clear_faults();
        sim::Fault stall;
        stall.kind = sim::FaultKind::stall;
        stall.object_type = "Voucher";
        stall.nth = 3;
        // One minute is longer than the 30 seconds of polling below, so the answer is still held
        // when the signal is sent.
        stall.millis = 60000;
        sim_->add_fault(stall);
        // The simulator's list of requests grows over all runs of the test; only those from this
        // index on belong to the run started now.
        const std::size_t asked_before = sim_->requests().size();

        std::vector<std::string> args = {PROGRAM.string(), "--env", env_.string(), "--to", "2024-05-31", "--dump",
                                         dump_.string()};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not be changed or go away
        // before exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (temp_ / "interrupted.out").string();
        // Started without a shell in between, so the process id is the exporter's own and waitpid
        // returns its own status.
        pid_t exporter = fork();
        ASSERT_GE(exporter, 0);
        if (exporter == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        auto vouchers_asked = [&] {
            std::size_t n = 0;
            auto requests = sim_->requests();
            // The comparison adds 1 for each voucher request and 0 for each other one.
            for (std::size_t i = asked_before; i < requests.size(); ++i) n += requests[i].object_type == "Voucher";
            return n;
        };
        for (int i = 0; i < 1200 && vouchers_asked() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Exactly 3: with fewer the run did not get far enough, and a fourth request would mean
        // that the third was not held.
        ASSERT_EQ(vouchers_asked(), 3u) << read_file(out);
        EXPECT_TRUE(fs::exists(work)) << "the run builds its new set";
        kill(exporter, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(exporter, &status, 0), exporter);
        // The program has to catch the signal and leave by itself. If the signal simply killed it,
        // WIFEXITED would be false and the work folder would have had nobody to remove it.
        ASSERT_TRUE(WIFEXITED(status)) << read_file(out);
        // 128 plus the signal's number: 2 for SIGINT gives 130, 15 for SIGTERM gives 143.
        EXPECT_EQ(WEXITSTATUS(status), signal_number == SIGINT ? 130 : 143);
        EXPECT_FALSE(fs::exists(work));
        EXPECT_EQ(snapshot(dump_), before);
        EXPECT_THAT(read_file(log_), HasSubstr(signal_number == SIGINT
                                                   ? " ERROR interrupted (Ctrl-C); the dump folder is as it was\n"
                                                   : " ERROR interrupted (stopped); the dump folder is as it was\n"));
        sim_->clear_faults();  // the held answer goes
    }

    // What a killed run leaves, the next one removes.
    fs::create_directories(work);
    // Imitates the remains of a killed run. The file has the name of a real table, so old content
    // would be noticed if the folder were reused.
    write_file(work / "vouchers.jsonl", "half a file");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(" WARNING removing " + work.string() + ", left by a run that did not finish\n"));
    EXPECT_FALSE(fs::exists(work));
}

// Every run says first what it is (version, arguments, settings file) and where its log is,
// and ends with a summary: rows per table, companies, period, time.
TEST_F(ExportCli, FirstLinesAndTheSummaryOfADump) {
    settings("Acme Traders; Ravi's Stores");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(o.out, ::testing::StartsWith(""));
    std::istringstream lines(o.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // Each line begins with the time, which the test cannot know, so only the end is compared. The
    // arguments are repeated as they were given.
    EXPECT_THAT(first, ::testing::EndsWith(" INFO orvane-export --env " + env_.string() + " --to 2024-04-30 --dump " +
                                           dump_.string() + " (version " + ORVANE_VERSION + "; settings file " +
                                           env_.string() + ")"));
    EXPECT_THAT(second, ::testing::EndsWith(" INFO log file " + log_.string()));
    EXPECT_THAT(o.out, HasSubstr("\nsummary (written to " + dump_.string() + "):\n  status     ok\n"));
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  company    Acme Traders: exported 2024-04-01 .. 2024-04-30, [0-9,]+ vouchers\n"));
    EXPECT_THAT(o.out, HasSubstr("\n  period     2024-04-01 .. 2024-04-30\n"));
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  time       [0-9]+ s, [0-9.]+ MB of vouchers from Tally\n"));
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  companies +2\n"));
    // The first digit must not be 0: the summary has to show vouchers that were really exported.
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  vouchers +[1-9][0-9]*\n"));
}

// --json: one JSON object on standard output, whatever the outcome; the log lines go to
// standard error. --quiet: warnings and errors only.
TEST_F(ExportCli, JsonReportAndQuietRuns) {
    // One company open and one not: the report then has to show an exported and a kept company
    // side by side.
    settings("Acme Traders; Not Open Ltd");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string(), "--json"});
    EXPECT_EQ(o.status, 4) << o.out << o.err;
    // A single line break means that the whole report stands on one line and that no log line has
    // slipped into standard output.
    ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    auto report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["status"], "partial");
    EXPECT_EQ(report["exit_code"], 4);
    EXPECT_EQ(report["destination"], "dump");
    EXPECT_EQ(report["period"]["to"], "2024-04-30");
    // The period of the report is the one asked for; no --from was given, so it is null. The day
    // the export really began stands with the company, as "first".
    EXPECT_TRUE(report["period"]["from"].is_null());
    ASSERT_EQ(report["companies"].size(), 2u);
    EXPECT_EQ(report["companies"][0]["company"], "Acme Traders");
    EXPECT_EQ(report["companies"][0]["outcome"], "exported");
    EXPECT_EQ(report["companies"][0]["first"], "2024-04-01");
    EXPECT_EQ(report["companies"][1]["outcome"], "kept");
    EXPECT_THAT(report["companies"][1]["message"].get<std::string>(), HasSubstr("is not open in Tally"));
    EXPECT_EQ(report["rows"]["companies"], 1);
    // The total over all tables has to agree with the one company that was exported.
    EXPECT_EQ(report["rows"]["vouchers"], report["companies"][0]["vouchers"]);
    EXPECT_GT(report["tally_bytes"].get<std::int64_t>(), 0);
    EXPECT_TRUE(report["seconds"].is_number());
    EXPECT_THAT(report["checks"][0].get<std::string>(), ::testing::StartsWith("Acme Traders: vouchers: "));
    EXPECT_EQ(report["log_file"], log_.string());
    EXPECT_THAT(o.err, HasSubstr(" INFO status: partial\n"));

    // A run that fails, and a command line that is wrong, report as well.
    settings("Nobody Ltd");
    o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string(), "--json"});
    EXPECT_EQ(o.status, 1);
    report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["error"], "no company could be exported; nothing swapped in");
    // A mistyped option ends the run before the settings matter, yet --json still has to yield an
    // object that can be parsed.
    o = run({"--json", "--env", env_.string(), "--frm", "2024-04-01"});
    EXPECT_EQ(o.status, 2);
    report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["status"], "wrong_usage");
    EXPECT_EQ(report["error"], "unknown argument '--frm'");

    settings("Acme Traders; Not Open Ltd");
    o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string(), "--quiet"});
    EXPECT_EQ(o.status, 4);
    EXPECT_THAT(o.out, Not(HasSubstr(" INFO ")));
    EXPECT_THAT(o.out, HasSubstr(" ERROR Not Open Ltd: SyncError: company 'Not Open Ltd' is not open in Tally"));
    EXPECT_THAT(o.out, Not(HasSubstr("summary")));
    // --quiet thins out what is shown, not what is logged.
    EXPECT_THAT(read_file(log_), HasSubstr(" INFO status: partial\n")) << "the log file has every line";
}

// Messages that say what is wrong and where it was set.
TEST_F(ExportCli, MessagesNameWhereASettingCameFrom) {
    const std::string url = "TALLY_URL=" + sim_->url() + "\n";
    // Like the cases of wrong input, with variables for the environment added, since the message
    // depends on where a value came from.
    struct Case {
        const char* name;
        std::string settings;  // the settings file's text; none: no file
        std::vector<std::string> environment;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string env = env_.string();
    const std::string absent = (temp_ / "absent" / "none.env").string();
    // The case that is not UTF-8 checks the position by numbers. "TALLY_COMPANY=Acme " has 19
    // characters, so the bad byte is in column 20, counted from 1. The byte offset counts from 0:
    // the length of the first line with its line break, plus 19.
    const Case cases[] = {
        {"blanked in the environment", url + "TALLY_COMPANY=Acme Traders\n", {"TALLY_COMPANY="}, {"--env", env, "--dry-run"},
         "orvane-export: TALLY_COMPANY is set but empty in the environment, which overrides the settings file " + env + "\n"},
        {"empty in the file", url + "TALLY_COMPANY=\n", {}, {"--env", env, "--dry-run"},
         "orvane-export: TALLY_COMPANY is empty in the settings file " + env + "\n"},
        {"not in the file", url + "TALLY_COMPANY=Acme Traders\n", {}, {"--env", env},
         "orvane-export: CLICKHOUSE_URL is not set in the settings file " + env + "\n"},
        {"blanked ClickHouse address", url + "TALLY_COMPANY=Acme Traders\nCLICKHOUSE_URL=http://ch:8123\n",
         {"CLICKHOUSE_URL="}, {"--env", env},
         "orvane-export: CLICKHOUSE_URL is set but empty in the environment, which overrides the settings file " + env + "\n"},
        {"no settings file at all", "", {"TALLY_URL=" + sim_->url()}, {"--env", absent, "--dry-run"},
         "orvane-export: settings file " + absent + " not found\n"},
        {"not UTF-8", url + "TALLY_COMPANY=Acme \xe9tudes\n", {}, {"--env", env, "--dry-run"},
         "orvane-export: settings file " + env + " is not valid UTF-8 at line 2, column 20 (byte " +
             std::to_string(url.size() + 19) + ", 0xE9); save it as UTF-8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(env_, c.settings);
        Outcome o = run(c.args, c.environment);
        EXPECT_EQ(o.status, 2);
        // The message has to stand at the very start of standard error, so nothing may be printed
        // before it.
        EXPECT_THAT(o.err, ::testing::StartsWith(c.message));
    }
    // The default .env of the install folder may be missing: then it is not called a file.
    Outcome o = run({"--dry-run"}, {"TALLY_URL=" + sim_->url()});
    const std::string dot_env = (fs::path(ORVANE_BINARY_DIR) / ".env").string();
    // Whoever works in this build folder may keep a real .env there; the program would then read
    // it and the expected message would not apply.
    if (!fs::exists(dot_env)) {
        EXPECT_EQ(o.status, 2);
        EXPECT_THAT(o.err, ::testing::StartsWith("orvane-export: TALLY_COMPANY is not set: there is no settings file " +
                                                 dot_env + " and no TALLY_COMPANY in the environment\n"));
    }
}

// --from and --to take every date form TALLY_FROM_DATE takes.
TEST_F(ExportCli, DatesInEveryFormOfTheSettings) {
    settings("Acme Traders");
    // All three pairs mean 1 to 7 April 2024. Week 14 of that year begins on Monday, 1 April, and
    // its day 7 is Sunday, 7 April; a week without a day, as --from has it in the last pair,
    // stands for its Monday.
    for (const std::vector<std::string>& dates : std::vector<std::vector<std::string>>{
             {"20240401", "20240407"}, {"2024-W14-1", "2024-W14-7"}, {"2024-W14", "2024-04-07"}}) {
        SCOPED_TRACE(dates[0]);
        Outcome o = run({"--env", env_.string(), "--from", dates[0], "--to", dates[1], "--dry-run"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_THAT(o.out, HasSubstr(" INFO Acme Traders: books from 2024-04-01, exporting 2024-04-01 .. 2024-04-07\n"));
    }
}

// A log file that cannot be opened does not stop the run: the log goes to the per-user data
// folder, with a warning that names both paths and why.
TEST_F(ExportCli, ALogFileThatCannotBeOpenedMovesToTheUserDataFolder) {
    settings("Acme Traders");
    fs::create_directories(log_);  // a folder where the file should be: it does not open
    const fs::path home = temp_ / "home";
    // run() unsets ORVANE_HOME first and then sets it to this folder, so the log does not end up
    // in the home folder of whoever runs the tests.
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dry-run"}, {"ORVANE_HOME=" + home.string()});
    // Removes the folder that took the log's place. It is still empty, which fs::remove requires
    // of a folder.
    fs::remove(log_);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const fs::path moved = home / "logs" / (name_ + ".log");
    EXPECT_THAT(o.out, ::testing::ContainsRegex(" WARNING cannot open the log file " + log_.string() +
                                                " \\([^)]+\\); logging to " + moved.string() + " instead\n"));
    EXPECT_THAT(read_file(moved), HasSubstr(" INFO status: ok\n"));
}

// --check: which settings it used, what Tally has open, whether the destination takes a run;
// exports nothing.
TEST_F(ExportCli, CheckSaysWhetherARunCouldStart) {
    settings("Acme Traders; Ravis Stores");
    Outcome o = run({"--env", env_.string(), "--check", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_THAT(o.out, HasSubstr("settings file " + env_.string() + "\n  TALLY_URL=" + sim_->url() + " (settings file)\n"));
    EXPECT_THAT(o.out, HasSubstr("  TALLY_TIMEOUT=900 (default)\n"));
    // The list shows the companies open in Tally, with a cross at those the settings name. The
    // misspelt name matches none, so Ravi's Stores stays without one.
    EXPECT_THAT(o.out, HasSubstr("Tally at " + sim_->url() + ": answering, 2 companies open\n  [x] Acme Traders\n  [ ] Ravi's Stores\n"));
    EXPECT_THAT(o.out, HasSubstr("PROBLEM: company 'Ravis Stores' is not open in Tally; open in Tally: \"Ravi's Stores\", "
                                 "'Acme Traders'\n"));
    EXPECT_THAT(o.out, HasSubstr("dump folder " + dump_.string() + ": writable\n"));
    EXPECT_THAT(o.out, ::testing::EndsWith("not ready: a run could not start (see PROBLEM above)\n"));

    settings("Acme Traders; Ravi's Stores");
    o = run({"--env", env_.string(), "--check", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_THAT(o.out, ::testing::EndsWith("ready: a run could start\n"));
    // The folder was reported as writable without being created.
    EXPECT_FALSE(fs::exists(dump_));
    EXPECT_FALSE(fs::exists(log_)) << "a check is no run";
    // Company requests are enough to see what is open; a voucher request would mean that the check
    // had begun to export.
    for (const auto& request : sim_->requests()) EXPECT_EQ(request.object_type, "Company");

    // An address with a user and password: what the check shows never holds the password.
    std::string with_login = sim_->url();
    // Puts a login right after the two slashes of the address, where URLs carry user and password.
    with_login.insert(with_login.find("//") + 2, "ravi:s3cret@");
    write_file(env_, "TALLY_URL=" + with_login + "\nTALLY_COMPANY=Acme Traders\n");
    o = run({"--env", env_.string(), "--check", "--dry-run"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_THAT(o.out, HasSubstr("  TALLY_URL=" + sim_->url() + " (settings file)\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("s3cret")));

    // With Tally gone the address turns up in an error message, another place where the password
    // could show.
    sim_->stop();
    o = run({"--env", env_.string(), "--check", "--dry-run"});
    EXPECT_THAT(o.out, Not(HasSubstr("s3cret")));
    settings("Acme Traders; Ravi's Stores");
    o = run({"--env", env_.string(), "--check", "--dry-run"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("PROBLEM: Tally at " + sim_->url() + " did not answer: connection refused"));
    EXPECT_THAT(o.out, HasSubstr("  Tally is not answering on port "));
}

// The direct load: orvane-export without --dry-run or --dump loads into ClickHouse (the
// ClickHouse front over chDB here).
class ExportDirect : public ExportCli {
protected:
    // The base class has to go first: it starts the simulator and works out the paths. The
    // database is created here because the program expects to find it.
    void SetUp() override {
        ExportCli::SetUp();
        front_.query("CREATE DATABASE books");
    }
    // This hides the one-argument settings() of the base class, so tests of this class have to
    // give a password.
    void settings(const std::string& companies, const std::string& password) {
        write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=" + companies + "\nCLICKHOUSE_URL=" + front_.url() +
                             "\nCLICKHOUSE_USER=default\nCLICKHOUSE_PASSWORD=" + password +
                             "\nCLICKHOUSE_DATABASE=books\n");
    }
    std::string q(const std::string& sql) { return front_.query(sql, "books"); }
    // The contents of all tables as one text. ORDER BY ALL is needed because ClickHouse promises
    // no row order without it, and two equal states might otherwise differ.
    std::string live() {
        std::string out;
        for (auto t : TABLES) out += q("SELECT * FROM " + std::string(t) + " ORDER BY ALL");
        return out;
    }
    // Names of the tables a load works in before it swaps them in, told by their endings; an empty
    // text means that none are left.
    std::string work_tables() {
        return q("SELECT name FROM system.tables WHERE database = 'books' AND (endsWith(name, '_new') OR "
                 "endsWith(name, '_stage'))");
    }
    testing::ChFront front_;
};

TEST_F(ExportDirect, LoadsBothCompaniesAndKeepsOneOutsideTheRun) {
    settings("Acme Traders; Ravi's Stores", front_.options().password);
    Outcome o = run({"--env", env_.string(), "--to", "2024-06-30"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(" INFO loaded into ClickHouse database books\n"));
    EXPECT_THAT(o.out, HasSubstr("\nsummary (loaded into ClickHouse database books):\n  status     ok\n"));
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  voucher_ledger_entries +[1-9][0-9]*\n"));
    EXPECT_EQ(q("SELECT company FROM companies ORDER BY company"), "Acme Traders\nRavi\\'s Stores\n")
        << "TabSeparated escapes the quote";
    EXPECT_NE(q("SELECT count() FROM vouchers WHERE company = 'Ravi\\'s Stores'"), "0\n");
    EXPECT_EQ(work_tables(), "");
    // The rows of the first run, ordered by all columns, to compare with those after a run that
    // leaves this company out.
    const std::string ravi = q("SELECT * FROM voucher_ledger_entries WHERE company = 'Ravi\\'s Stores' ORDER BY ALL");

    // A run of one company: the other keeps its rows of the last run.
    o = run({"--env", env_.string(), "--to", "2024-05-31", "--only", "Acme Traders"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(q("SELECT * FROM voucher_ledger_entries WHERE company = 'Ravi\\'s Stores' ORDER BY ALL"), ravi);
    // Dates written as YYYY-MM-DD sort as text in the order of time. The first run went up to 30
    // June, so this shows that the rows of June were replaced and not merely added to.
    EXPECT_EQ(q("SELECT max(date) FROM vouchers WHERE company = 'Acme Traders'") <= "2024-05-31\n", true);
}

TEST_F(ExportDirect, AFailedRunIsAbortedAndLeavesTheLiveTables) {
    settings("Acme Traders", front_.options().password);
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-04-30"}).status, 0);
    // The state after a good run up to 30 April; both failing runs below ask for a longer period,
    // so rows of theirs would show up.
    const std::string before = live();
    // The 130th statement other than an insert (a truncation or count after the tables were
    // set up) is answered with an error; statements are never retried.
    front_.set_faults({{"fail-statement", "130:500"}});
    Outcome o = run({"--env", env_.string(), "--to", "2024-06-30"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.err, "orvane-export: HTTP 500, Code 1001 STD_EXCEPTION\n");
    EXPECT_EQ(work_tables(), "") << "abort dropped the work tables";
    EXPECT_EQ(live(), before);

    // The fault has to go first, or the run with the wrong password might fail for the other
    // reason.
    front_.set_faults({});
    settings("Acme Traders", "wrong");
    o = run({"--env", env_.string(), "--to", "2024-06-30"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvane-export: HTTP 403, Code 516 AUTHENTICATION_FAILED\n");
    // live() asks the front directly and does not use the password in the settings file, so it
    // still works here.
    EXPECT_EQ(live(), before);
}


// Nothing lost: orvane-export killed in the middle of a direct load leaves the live tables as
// they were, and the next run loads.
TEST_F(ExportDirect, AKilledLoaderLeavesTheLiveTablesAndTheNextRunLoads) {
    settings("Acme Traders; Ravi's Stores", front_.options().password);
    ASSERT_EQ(run({"--env", env_.string(), "--to", "2024-04-30"}).status, 0);
    const std::string before = live();
    // The third insert of the next run is held in the server: the loader is then in the
    // middle of the first company's rows.
    front_.set_faults({{"stall-insert", "3:600"}});

    // Everything the child needs is made before the fork; after it, only exec.
    std::vector<std::string> args = {PROGRAM.string(), "--env", env_.string(), "--to", "2024-05-31"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Started without run(), so the variables that could override the settings file are left out
    // here by their prefixes; 6 and 11 are the lengths of "TALLY_" and "CLICKHOUSE_". The entries
    // still belong to the test's own environment, only the list is new.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TALLY_", 6) != 0 && std::strncmp(*e, "CLICKHOUSE_", 11) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const std::string out = (temp_ / "killed.out").string();
    pid_t loader = fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Waits up to 1200 times 50 ms, one minute, until the server reports that it is holding the
    // insert.
    for (int i = 0; i < 1200 && front_.stat("stalled") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Noted before the kill and checked after waitpid, so that a failure leaves no loader running.
    const bool reached = front_.stat("stalled") == 1;
    // SIGKILL cannot be caught: the loader gets no chance to abort and tidy up, unlike after an
    // error.
    kill(loader, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(loader, &status, 0), loader);
    ASSERT_TRUE(reached) << "the loader never reached its third insert: " << read_file(out);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the loader ended before it was killed: " << read_file(out);

    front_.set_faults({});  // the held insert is cancelled
    EXPECT_EQ(live(), before);
    // Proves that the kill came in the middle of a load. The next run then has to cope with these
    // tables and leave none of its own.
    EXPECT_NE(work_tables(), "") << "the killed run left its work tables behind";

    Outcome o = run({"--env", env_.string(), "--to", "2024-05-31"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(work_tables(), "");
    // Both companies reach May, although the killed run had stopped while writing the first of
    // them.
    EXPECT_EQ(q("SELECT company, toYYYYMM(max(date)) FROM vouchers GROUP BY company ORDER BY company"),
              "Acme Traders\t202405\nRavi\\'s Stores\t202405\n");
}

// --check against ClickHouse: its version, the database, the right to create and exchange
// tables; a missing database is named as such.
TEST_F(ExportDirect, CheckReachesClickHouseAndTriesItsRights) {
    settings("Acme Traders", front_.options().password);
    Outcome o = run({"--env", env_.string(), "--check"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_THAT(o.out, HasSubstr("  CLICKHOUSE_PASSWORD=(set) (settings file)\n"));
    EXPECT_THAT(o.out, Not(HasSubstr(front_.options().password))) << "never the password";
    EXPECT_THAT(o.out, ::testing::ContainsRegex("ClickHouse at " + front_.url() + ": version [0-9.]+, database books, user default\n"));
    EXPECT_THAT(o.out, HasSubstr("  the user may create, exchange and drop tables in books\n"));
    EXPECT_EQ(work_tables(), "");
    // The trial of rights really creates tables, so the check also has to prove that it dropped
    // them all.
    EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'books'"), "0\n") << "nothing left behind";

    // Adds a second line for the same setting at the end of the file; the expected message names
    // the later value.
    write_file(env_, read_file(env_) + "CLICKHOUSE_DATABASE=nowhere\n");
    o = run({"--env", env_.string(), "--check"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("PROBLEM: ClickHouse at " + front_.url() + " has no database nowhere ("));
}


// An incremental run is summed up as the full reload it equals: the same rows per table (the
// carried ones among them) and the same vouchers, in --json and in the summary, marked as read
// incrementally.
TEST_F(ExportCli, AnIncrementalRunIsSummedUpAsTheFullReloadItEquals) {
    write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=Acme Traders\nTALLY_MODE=incremental\n");
    const std::vector<std::string> args = {"--env", env_.string(), "--to", "2024-06-30", "--dump", dump_.string()};
    // Adds options to a copy, so the three kinds of run differ in nothing but those options.
    auto with = [&](std::initializer_list<const char*> more) {
        std::vector<std::string> all = args;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    Outcome first = run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    sim_->edit("Acme Traders", std::vector<std::string>{"alter:20240610:1:110", "delete:20240612:2", "add:20240614"});

    Outcome incremental = run(with({"--json"}));
    ASSERT_EQ(incremental.status, 0) << incremental.out << incremental.err;
    EXPECT_THAT(incremental.err, Not(HasSubstr(": read in full: ")));
    // --full overrides the incremental mode of the settings file. It reads the same books, with no
    // edit in between, so both reports have to agree.
    Outcome full = run(with({"--full", "--json"}));
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    const auto a = nlohmann::json::parse(incremental.out), b = nlohmann::json::parse(full.out);
    EXPECT_EQ(a["companies"][0]["incremental"], true);
    EXPECT_EQ(b["companies"][0]["incremental"], false);
    // Compares the row counts of all tables at once, so a carried row that was not counted shows
    // up in whichever table it belongs to.
    EXPECT_EQ(a["rows"], b["rows"]);
    EXPECT_EQ(a["companies"][0]["vouchers"], b["companies"][0]["vouchers"]);
    std::istringstream dumped(read_file(dump_ / "vouchers.jsonl"));
    std::int64_t lines = 0;
    for (std::string line; std::getline(dumped, line);) ++lines;
    // The dump now holds the full reload's files, so its report is checked against the lines
    // really written.
    EXPECT_EQ(b["companies"][0]["vouchers"], lines);
    EXPECT_EQ(b["rows"]["vouchers"], lines);

    // Run without --json to get the summary as text; nothing was edited since the reload, so the
    // count is the same.
    Outcome again = run(args);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out + again.err,
                HasSubstr("Acme Traders: exported 2024-04-01 .. 2024-06-30, " + std::to_string(lines) +
                          " vouchers (read incrementally)"));
}

}  // namespace
}  // namespace orvane
