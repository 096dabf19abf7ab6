// orvane-export run as a person or a scheduler runs it, against tally-sim on loopback.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "orvane/config.h"
#include "orvane/tables.h"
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

const fs::path PROGRAM = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-export";

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        files[fs::relative(entry.path(), dir).generic_string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    }
    return files;
}

sim::Fault unbalanced_voucher() {
    sim::Fault f;
    f.kind = sim::FaultKind::unbalance;
    f.object_type = "Voucher";
    return f;
}

class ExportCli : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options o;
        o.seed = 5;
        o.companies = 2;
        o.company_names = {"Acme Traders", "Ravi's Stores"};
        o.vouchers_per_day = 3;
        o.ledgers = 35;
        o.stock_items = 8;
        sim_ = std::make_unique<sim::Simulator>(o);
        sim_->start();
        // The log goes to {install folder}/logs/{settings file's name}.log; a name of this
        // test's own keeps parallel tests apart.
        name_ = "cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        env_ = temp_ / (name_ + ".env");
        log_ = fs::path(ORVANE_BINARY_DIR) / "logs" / (name_ + ".log");
        fs::remove(log_);
    }
    void TearDown() override { fs::remove(log_); }

    void settings(const std::string& companies) {
        write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=" + companies + "\n");
    }
    Outcome run(const std::vector<std::string>& args) {
        // The environment must not override the settings file.
        std::string command = "env -u TALLY_URL -u TALLY_COMPANY -u TALLY_FROM_DATE " + shell_quote(PROGRAM.string());
        for (const auto& a : args) command += " " + shell_quote(a);
        command += " >" + shell_quote((temp_ / "out").string()) + " 2>" + shell_quote((temp_ / "err").string());
        int raw = std::system(command.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = read_file(temp_ / "out");
        o.err = read_file(temp_ / "err");
        return o;
    }

    std::unique_ptr<sim::Simulator> sim_;
    TempFolder temp_;
    std::string name_;
    fs::path env_, log_;
    fs::path dump_ = temp_ / "dump";
};

TEST_F(ExportCli, DumpOfTwoCompaniesPassesAndLogs) {
    settings("Acme Traders; Ravi's Stores");
    Outcome o = run({"--env", env_.string(), "--to", "2024-06-30", "--dump", dump_.string()});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, HasSubstr(" INFO check: Acme Traders: vouchers: "));
    EXPECT_THAT(o.out, HasSubstr(" INFO check: Ravi's Stores: monthly closing stock: 3 month ends, item quantities "
                                 "differing from opening + vouchers: 0\n"));
    EXPECT_THAT(o.out, HasSubstr(" INFO status: ok\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("\x1b[K"))) << "no progress line when the output is not a terminal";
    // Every line: local time, level, message.
    std::string log = read_file(log_);
    EXPECT_THAT(log, ::testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (INFO|WARNING|ERROR) [^\n]*\n)+"));
    EXPECT_THAT(log, HasSubstr(" INFO Acme Traders: books from 2024-04-01, exporting 2024-04-01 .. 2024-06-30\n"));
    EXPECT_EQ(snapshot(dump_).size(), 19u);
    EXPECT_THAT(read_file(dump_ / "companies.jsonl"), ::testing::StartsWith("{\"company\": \"Acme Traders\", "));
}

TEST_F(ExportCli, DryRunCountsEveryTable) {
    settings("Acme Traders");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dry-run"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    for (auto table : TABLES) EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  " + std::string(table) + " +[0-9]+\n")) << table;
    EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  companies +1\n"));
}

TEST_F(ExportCli, StatusWords) {
    struct Case {
        const char* name;
        std::string companies;
        std::vector<sim::Fault> faults;
        int status;
        const char* status_line;
    };
    const Case cases[] = {
        {"checks failed", "Acme Traders", {unbalanced_voucher()}, 3, " WARNING check: "},
        {"partial", "Acme Traders; Not Loaded Ltd", {}, 4, " INFO status: partial\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    settings("Nobody Ltd");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", dump_.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvane-export: no company could be exported; nothing swapped in\n");
    EXPECT_EQ(snapshot(dump_), before);
    EXPECT_THAT(read_file(log_), HasSubstr(" ERROR export failed: no company could be exported; nothing swapped in\n"));
}

TEST_F(ExportCli, FailingDestinationEndsTheRun) {
    settings("Acme Traders");
    write_file(temp_ / "plain-file", "not a folder");
    Outcome o = run({"--env", env_.string(), "--to", "2024-04-30", "--dump", (temp_ / "plain-file" / "dump").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, ::testing::StartsWith("orvane-export: cannot create "));
    EXPECT_EQ(read_file(temp_ / "plain-file"), "not a folder");
}

TEST_F(ExportCli, BadInputWritesNothing) {
    struct Case {
        const char* name;
        std::string settings;  // the settings file's text
        std::vector<std::string> args;
        const char* message;  // in standard error
    };
    const std::string url = "TALLY_URL=" + sim_->url() + "\n";
    const std::string env = env_.string(), dump = dump_.string();
    const Case cases[] = {
        {"no companies", url, {"--env", env, "--dump", dump}, "TALLY_COMPANY is not set in the settings file " },
        {"only not configured", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--only", "Zeta", "--dump", dump},
         "not in TALLY_COMPANY: Zeta"},
        {"date does not read", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--from", "2024-13-01", "--dump", dump},
         "--from: not a date of the form YYYY-MM-DD: '2024-13-01'"},
        {"settings date does not read", url + "TALLY_COMPANY=Acme Traders\nTALLY_FROM_DATE=soon\n", {"--env", env, "--dump", dump},
         "soon"},
        {"missing settings file", "", {"--env", (temp_ / "absent.env").string(), "--dump", dump}, "absent.env not found"},
        {"no destination", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env},
         "the direct load into ClickHouse is not part of this build yet"},
        {"two destinations", url + "TALLY_COMPANY=Acme Traders\n", {"--env", env, "--dry-run", "--dump", dump},
         "--dry-run and --dump exclude each other"},
        {"unknown argument", url, {"--env", env, "--fast"}, "unknown argument '--fast'"},
        {"value missing", url, {"--env", env, "--dump"}, "--dump needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(env_, c.settings);
        Outcome o = run(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_THAT(o.err, HasSubstr(c.message));
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dump_));
        EXPECT_FALSE(fs::exists(log_));
    }
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ExportCli, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, ::testing::StartsWith("usage: orvane-export [--env FILE] [--from YYYY-MM-DD] [--to YYYY-MM-DD] "
                                                "[--only NAME]... (--dry-run | --dump DIR)\n"));
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("orvane-export ") + ORVANE_VERSION + "\n");
}

}  // namespace
}  // namespace orvane
