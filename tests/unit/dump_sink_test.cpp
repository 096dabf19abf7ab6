#include "orvane/sinks/dump/dump_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <sstream>

#include "orvane/values/errors.h"
#include "support/fake_clock.h"
#include "support/row_builder.h"

namespace orvane {
namespace {

int current_process_id() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

namespace fs = std::filesystem;
using testing::make_row;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below a folder with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        files[fs::relative(entry.path(), dir).generic_string()] = entry.is_regular_file() ? slurp(entry.path()) : "<dir>";
    }
    return files;
}

// The same without the lock file, which each run rewrites with its start time and process.
std::map<std::string, std::string> data_snapshot(const fs::path& dir) {
    auto files = snapshot(dir);
    files.erase(".orvane-export.lock");
    return files;
}

class DumpSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps apart the same test run at once from other build folders.
        root_ = fs::temp_directory_path() / ("dump_sink_test_" + std::to_string(current_process_id()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        dir_ = root_ / "out";
    }
    void TearDown() override { fs::remove_all(root_); }

    static Row company_row(const std::string& company) {
        return make_row("companies", {{"company", company}, {"guid", "g-" + company}, {"books_from", Date{2024, 4, 1}}});
    }
    static Row voucher(const std::string& company, const std::string& guid) {
        return make_row("vouchers", {{"company", company}, {"guid", guid}, {"amount", "12.50"}});
    }
    // One company's rows: a ledger, its vouchers and its companies row (last, as the run writes it).
    static void write_company(Sink& sink, const std::string& company, std::vector<std::string> guids) {
        sink.begin_company(company);
        sink.write("ledgers", {make_row("ledgers", {{"company", company}, {"name", "Cash"}})});
        Rows vouchers;
        for (auto& g : guids) vouchers.push_back(voucher(company, g));
        sink.write("vouchers", vouchers);
        sink.write("voucher_ledger_entries", {});
        sink.write("companies", {company_row(company)});
    }
    // A first run that leaves Acme with two vouchers and "Acme Exports" with one.
    void first_run() {
        DumpSink sink(dir_);
        sink.begin();
        write_company(sink, "Acme", {"a1", "a2"});
        sink.commit_company("Acme");
        write_company(sink, "Acme Exports", {"e1"});
        sink.commit_company("Acme Exports");
        sink.finish();
    }

    fs::path root_, dir_;
    testing::FakeClock testing_clock_;
};

TEST_F(DumpSinkTest, WritesEveryTableAsJsonLines) {
    first_run();
    auto files = snapshot(dir_);
    ASSERT_EQ(files.size(), TABLES.size() + 2) << "only the 19 files, the record beside them and the lock file, no leftover new set";
    EXPECT_TRUE(files.count(".orvane-export-state.jsonl"));
    for (auto name : TABLES) EXPECT_TRUE(files.count(std::string(name) + ".jsonl")) << name;
    EXPECT_TRUE(files.count(".orvane-export.lock"));
    EXPECT_EQ(files["units.jsonl"], "");
    EXPECT_EQ(files["vouchers.jsonl"],
              "{\"company\": \"Acme\", \"guid\": \"a1\", \"master_id\": 0, \"alter_id\": 0, \"date\": \"1970-01-01\", "
              "\"voucher_type\": \"\", \"base_voucher_type\": \"\", \"voucher_number\": \"\", \"reference\": \"\", "
              "\"party_ledger\": \"\", \"party_gstin\": \"\", \"place_of_supply\": \"\", \"narration\": \"\", "
              "\"is_invoice\": 0, \"is_cancelled\": 0, \"is_post_dated\": 0, \"amount\": 12.5}\n"
              "{\"company\": \"Acme\", \"guid\": \"a2\", \"master_id\": 0, \"alter_id\": 0, \"date\": \"1970-01-01\", "
              "\"voucher_type\": \"\", \"base_voucher_type\": \"\", \"voucher_number\": \"\", \"reference\": \"\", "
              "\"party_ledger\": \"\", \"party_gstin\": \"\", \"place_of_supply\": \"\", \"narration\": \"\", "
              "\"is_invoice\": 0, \"is_cancelled\": 0, \"is_post_dated\": 0, \"amount\": 12.5}\n"
              "{\"company\": \"Acme Exports\", \"guid\": \"e1\", \"master_id\": 0, \"alter_id\": 0, \"date\": \"1970-01-01\", "
              "\"voucher_type\": \"\", \"base_voucher_type\": \"\", \"voucher_number\": \"\", \"reference\": \"\", "
              "\"party_ledger\": \"\", \"party_gstin\": \"\", \"place_of_supply\": \"\", \"narration\": \"\", "
              "\"is_invoice\": 0, \"is_cancelled\": 0, \"is_post_dated\": 0, \"amount\": 12.5}\n");
    DumpSink again(dir_);
    EXPECT_THAT(again.loaded_companies(), ::testing::ElementsAre("Acme", "Acme Exports"));
}

// Two runs into one folder: the second fails at begin, before it touches anything, saying
// who holds the folder; the first goes on undisturbed and finishes; once it has, the folder
// is free again. (Without the lock the second begin removed the first one's new set.)
TEST_F(DumpSinkTest, ASecondRunIntoTheFolderFailsAtBeginAndTouchesNothing) {
    first_run();
    testing_clock_.set_now(DateTime{Date{2024, 6, 2}, 9, 30, 0});
    DumpSink first(dir_, testing_clock_);
    first.begin();
    write_company(first, "Acme", {"a7"});
    first.commit_company("Acme");
    const auto during = snapshot(dir_);

    DumpSink second(dir_);
    try {
        second.begin();
        ADD_FAILURE() << "the second run began";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), ::testing::MatchesRegex("another run is writing into .*out since 2024-06-02 09:30:00 "
                                                      "from .+"));
    }
    second.abort("");
    EXPECT_EQ(snapshot(dir_), during) << "neither the begin nor the abort of the second run touched the folder";

    first.finish();
    EXPECT_NE(slurp(dir_ / "vouchers.jsonl").find("\"guid\": \"a7\""), std::string::npos);
    DumpSink third(dir_);
    third.begin();
    third.abort("");
}

#if !defined(_WIN32)
// The lock is the system's: a run killed while it holds it leaves the folder free. (POSIX:
// the child is a fork of this test; the Windows lock is tested by the platform's own test.)
TEST_F(DumpSinkTest, ARunKilledWhileWritingLeavesTheFolderFree) {
    first_run();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DumpSink sink(dir_);
        sink.begin();
        char c = 1;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    DumpSink blocked(dir_);
    EXPECT_THROW(blocked.begin(), Error);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    DumpSink next(dir_);
    next.begin();
    write_company(next, "Acme", {"a8"});
    next.commit_company("Acme");
    next.finish();
    EXPECT_NE(slurp(dir_ / "vouchers.jsonl").find("\"guid\": \"a8\""), std::string::npos);
}
#endif

TEST_F(DumpSinkTest, KeptCompanyCarriesItsPreviousRowsAndDropsTheNewOnes) {
    first_run();
    std::string old_ledgers = slurp(dir_ / "ledgers.jsonl");
    DumpSink sink(dir_);
    sink.begin();
    write_company(sink, "Acme Exports", {"e1", "e2", "e3"});  // half-read, then failed
    EXPECT_EQ(sink.keep_company("Acme Exports"), 1);
    write_company(sink, "Acme", {"a9"});
    sink.commit_company("Acme");
    sink.finish();

    std::string vouchers = slurp(dir_ / "vouchers.jsonl");
    EXPECT_EQ(vouchers.find("\"guid\": \"e2\""), std::string::npos);
    EXPECT_EQ(vouchers.find("\"guid\": \"a1\""), std::string::npos) << "Acme was exported anew";
    EXPECT_NE(vouchers.find("\"Acme Exports\", \"guid\": \"e1\""), std::string::npos);
    EXPECT_NE(vouchers.find("\"Acme\", \"guid\": \"a9\""), std::string::npos);
    EXPECT_EQ(std::count(vouchers.begin(), vouchers.end(), '\n'), 2);
    // The same two ledger lines, the kept company's first since it came first in this run.
    std::string acme = old_ledgers.substr(0, old_ledgers.find('\n') + 1);
    EXPECT_EQ(slurp(dir_ / "ledgers.jsonl"), old_ledgers.substr(acme.size()) + acme);
    EXPECT_THAT(sink.loaded_companies(), ::testing::ElementsAre("Acme Exports", "Acme"));
}

TEST_F(DumpSinkTest, KeepWithoutBeginCarriesACompanyOutsideTheRun) {
    first_run();
    DumpSink sink(dir_);
    sink.begin();
    write_company(sink, "Acme", {"a5"});
    sink.commit_company("Acme");
    EXPECT_EQ(sink.keep_company("Acme Exports"), 1);
    EXPECT_EQ(sink.keep_company("Never Loaded"), 0);
    sink.finish();
    EXPECT_THAT(DumpSink(dir_).loaded_companies(), ::testing::ElementsAre("Acme", "Acme Exports"));
}

TEST_F(DumpSinkTest, FailedRunLeavesTheFolderAsItWas) {
    first_run();
    std::ofstream(dir_ / "notes.txt") << "mine";
    // Folders of the person's own, with names a work folder could have had.
    for (const char* own : {".new", "new", ".tmp"}) {
        fs::create_directories(dir_ / own);
        std::ofstream(dir_ / own / "kept.txt") << own;
    }
    auto before = data_snapshot(dir_);
    {
        DumpSink sink(dir_);
        sink.begin();
        write_company(sink, "Acme", {"x1"});
        sink.commit_company("Acme");
        sink.abort("no company could be exported; nothing swapped in");
    }
    EXPECT_EQ(data_snapshot(dir_), before);
    {
        DumpSink sink(dir_);  // dropped without finish or abort (an exception on the way out)
        sink.begin();
        write_company(sink, "Acme", {"x1"});
    }
    EXPECT_EQ(data_snapshot(dir_), before);
    // A finished run replaces the 19 files and leaves other files alone.
    {
        DumpSink sink(dir_);
        sink.begin();
        write_company(sink, "Acme", {"x1"});
        sink.commit_company("Acme");
        sink.finish();
    }
    EXPECT_EQ(slurp(dir_ / "notes.txt"), "mine");
    for (const char* own : {".new", "new", ".tmp"}) EXPECT_EQ(slurp(dir_ / own / "kept.txt"), own) << own;
    EXPECT_NE(data_snapshot(dir_), before);
}

TEST_F(DumpSinkTest, FailedFirstRunCreatesNoFolder) {
    {
        DumpSink sink(dir_);
        sink.begin();
        write_company(sink, "Acme", {"x1"});
        sink.abort("");
    }
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DumpSinkTest, UnreadableCompaniesFileEndsTheRun) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "companies.jsonl") << "{\"company\": \"Acme\"}\nnot json\n";
    DumpSink sink(dir_);
    try {
        sink.loaded_companies();
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("companies.jsonl: line 2 is not a row of companies"));
        EXPECT_STREQ(e.kind(), "Error") << "not a SyncError, which would keep a company";
    }
}

}  // namespace
}  // namespace orvane
