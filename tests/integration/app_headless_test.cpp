// orvane-app --sync, the built program, against tally-sim and the upload test server on
// loopback: its lines, exit codes, the last_sync record, and the refusal while the window
// (the single-instance lock) is held.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "orvane_app/platform/single_instance.h"
#include "orvane_app/settings.h"
#include "support/temp_folder.h"
#include "tally_sim/simulator.h"
#include "upload_server.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempFolder;

const fs::path PROGRAM = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-app";
// The server registers this account and token in SetUp and prepare(true) writes the same pair into
// the settings, so the two sides agree without a pairing code.
const char* const ACCOUNT = "Friend Books";
const char* const TOKEN = "device-token-of-the-test";

// A status of -1 means the program did not exit by itself, which keeps a crash apart from the exit
// codes the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
};

// Each test writes settings with prepare(), starts the program with run(), then reads the result
// back from its output, the saved settings and the server. The child process inherits ORVANE_HOME,
// so both processes share one settings folder.
class SyncWithoutWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still leads to TearDown, with both pointers null.
        if (!fs::exists(PROGRAM)) GTEST_SKIP() << "orvane-app is not built";
        ::setenv("ORVANE_HOME", home.path().c_str(), 1);
        sim::Options options;
        options.companies = 2;
        options.company_names = {"Alpha Traders", "Beta Stores"};
        options.vouchers_per_day = 3;
        options.ledgers = 35;
        options.stock_items = 8;
        options.through = Date{2024, 6, 30};
        tally = std::make_unique<sim::Simulator>(options);
        tally->start();
        server = std::make_unique<upload_server::Server>();
        server->add_account(ACCOUNT, TOKEN);
        server->start();
    }
    void TearDown() override {
        if (tally) tally->stop();
        if (server) server->stop();
        ::unsetenv("ORVANE_HOME");
    }

    // Needs both servers started, since it saves the port and URL they are listening on. The
    // company names must match those given to the simulator.
    void prepare(bool paired) {
        AppSettings settings = AppSettings::load();
        settings.tally_port = tally->port();
        settings.server_url = server->url();
        settings.companies = {"Alpha Traders", "Beta Stores"};
        if (paired) settings.set_pairing(ACCOUNT, TOKEN);
        settings.save();
    }

    Outcome run(const std::string& args = "--sync") {
        // The arguments stay unquoted so that the shell splits "--sync --now" in two. Only
        // standard output goes to the file; errors still show in the test's own output.
        std::string command = "'" + PROGRAM.string() + "' " + args + " >'" + (home / "out").string() + "'";
        int raw = std::system(command.c_str());
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(home / "out")};
    }

    // Declared first so that it is destroyed last, after the simulator and the server.
    TempFolder home;
    std::unique_ptr<sim::Simulator> tally;
    std::unique_ptr<upload_server::Server> server;
};

TEST_F(SyncWithoutWindow, SyncsTheWindowsCompaniesAndRecordsIt) {
    prepare(true);
    Outcome o = run();
    ASSERT_EQ(o.status, 0) << o.out;
    // Starting at size - 2 steps over the final newline, so the search finds the one before the
    // last line. For "a\nb\n" (size 4) it starts at index 2, finds index 1 and yields "b\n".
    const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
    EXPECT_EQ(o.out.substr(0, o.out.size() - last.size()), "Alpha Traders: loaded\nBeta Stores: loaded\n");
    EXPECT_TRUE(last.starts_with("ok: 2 companies, ")) << last;
    EXPECT_TRUE(last.ends_with(" vouchers: all checks OK\n")) << last;
    EXPECT_EQ(server->live_companies(ACCOUNT), (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
    // The window's record and log.
    AppSettings saved = AppSettings::load();
    ASSERT_TRUE(saved.last_sync);
    EXPECT_EQ(saved.last_sync->status, "ok");
    EXPECT_EQ("ok: " + saved.last_sync->summary + "\n", last);
    EXPECT_NE(read_file(home / "logs" / "orvane.log").find("sync without a window (orvane-app --sync)"),
              std::string::npos);
}

TEST_F(SyncWithoutWindow, FailuresAndMissingSettingsHaveTheirExitCodes) {
    prepare(false);
    Outcome o = run();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, std::string("not synced: ") + NOT_PAIRED + " (open Orvane)\n");
    EXPECT_EQ(run("--sync --now").status, 2);

    // A refusal needs no retry wait: the server does not know this token.
    prepare(true);
    {
        AppSettings settings = AppSettings::load();
        // Only the token changes; address and companies stay valid, so the failure comes from the
        // server's answer.
        settings.set_pairing(ACCOUNT, "not-the-device-token");
        settings.save();
    }
    o = run();
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(o.out.starts_with("failed: ")) << o.out;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line for the outcome: " << o.out;
    ASSERT_TRUE(AppSettings::load().last_sync);
    EXPECT_EQ(AppSettings::load().last_sync->status, "failed");
}

TEST_F(SyncWithoutWindow, AnOpenWindowIsNotSyncedFrom) {
    prepare(true);
    // This process takes the lock the window holds.
    ASSERT_FALSE(platform::already_running());
    Outcome o = run();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "not synced: Orvane is open on this PC; sync from its window (Sync now), or close it for the scheduled "
              "sync to run\n");
    // The folder is new for each test, so a record here could only come from the refused run.
    EXPECT_FALSE(AppSettings::load().last_sync);
    EXPECT_TRUE(server->live_companies(ACCOUNT).empty());
}

}  // namespace
}  // namespace orvane::app
