// The bookkeeper's whole road on real parts: tally-sim, the app's own pairing and Sync now
// (as the window's worker runs them), orvane-server as its own process, and a real
// ClickHouse engine behind the ClickHouse front. What the server loads is compared row by
// row with a direct load of the same books by orvane-export; the server is killed in the
// middle of a sync and left idle past its idle time, and the next sync must succeed. The idle
// time passes on a clock the test moves, with the server's service and front in this process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "orvane/settings/settings.h"
#include "orvane/tables/catalogue.h"
#include "orvane_app/actions.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/in_process_server.h"
#include "support/server_process.h"
#include "support/temp_folder.h"
#include "tally_sim/simulator.h"

namespace orvane::app {
namespace {

using orvane::testing::ChFront;
using orvane::testing::FakeClock;
using orvane::testing::InProcessServer;
using orvane::testing::ServerProcess;
using orvane::testing::TempFolder;
namespace fs = std::filesystem;

constexpr const char* ACCOUNT = "Acme Books";
const std::vector<std::string> NAMES = {"Acme Traders", "Ravi's Stores"};

std::string app_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no AppError)";
}

class ServerSync : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ORVANE_HOME", home.path().c_str(), 1);
        sim::Options options;
        options.companies = 2;
        options.company_names = NAMES;
        options.start_year = 2024;
        options.vouchers_per_day = 6;
        options.ledgers = 40;
        options.stock_items = 12;
        tally = std::make_unique<sim::Simulator>(options);
        tally->start();
        server = std::make_unique<ServerProcess>(home.path() / "server", front.url(), front.options().user,
                                                 front.options().password);
        auto created = server->command({"account", "add", ACCOUNT, "--database", "acme"});
        ASSERT_EQ(created.status, 0) << created.err;
    }
    void TearDown() override {
        tally->stop();
        ::unsetenv("ORVANE_HOME");
    }

    void serve(const std::vector<std::string>& args = {}) {
        server->start(args);
        settings.server_url = server->url();
    }

    // Pairs as the app's Pair box does, with a code the administrator issued, with the server
    // at `url` (the process's when empty).
    void pair_app(const std::string& url = "") {
        settings = AppSettings::load();
        settings.tally_port = tally->port();
        settings.companies = NAMES;
        settings.server_url = url.empty() ? server->url() : url;
        EXPECT_EQ(pair(settings, "  " + server->pair_code(ACCOUNT) + " ", log, clock), ACCOUNT);
        settings.save();
    }

    // `at_company` is called with each company the sync begins.
    SyncResult sync(const std::function<void(const std::string& company)>& at_company = {}) {
        SyncWatch watch;
        if (at_company) watch.progress = [&](const SyncProgress& at) { at_company(at.company); };
        return run_sync(settings, log, watch, cancel, clock);
    }

    // Every row of the 19 tables, each table's rows in order; the companies table without the
    // moment of the sync, which differs between two runs of the same books.
    std::string tables(const std::string& database) {
        std::string out;
        for (auto t : TABLES) {
            std::string name(t);
            std::string columns = name == "companies" ? "* EXCEPT (synced_at)" : "*";
            out += "-- " + name + "\n" + front.query("SELECT " + columns + " FROM " + name + " ORDER BY ALL", database);
        }
        return out;
    }
    std::string work_tables(const std::string& database) {
        return front.query("SELECT name FROM system.tables WHERE database = '" + database +
                           "' AND (endsWith(name, '_new') OR endsWith(name, '_stage')) ORDER BY name");
    }
    std::string runs() {
        auto r = server->command({"runs", ACCOUNT});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The same books loaded straight into `database` by orvane-export, to the same last day.
    void direct_load(const std::string& database) {
        front.query("CREATE DATABASE " + database);
        fs::path env = home.path() / "direct.env";
        std::ofstream(env) << "TALLY_URL=" << tally->url() << "\nTALLY_COMPANY=Acme Traders; Ravi's Stores\n"
                           << "CLICKHOUSE_URL=" << front.url() << "\nCLICKHOUSE_USER=" << front.options().user
                           << "\nCLICKHOUSE_PASSWORD=" << front.options().password
                           << "\nCLICKHOUSE_DATABASE=" << database << "\nTALLY_VIEWS=false\n";
        fs::path program = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-export";
        std::string command = program.string() + " --env " + env.string() + " --to 2024-06-30 > " +
                              (home.path() / "direct.log").string() + " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    TempFolder home;
    ChFront front;
    std::unique_ptr<sim::Simulator> tally;
    std::unique_ptr<ServerProcess> server;
    AppSettings settings;
    Log log;
    CancelFlag cancel{false};
    // The app's "today": the sync reads the books up to 30 June 2024.
    FakeClock clock{DateTime{Date{2024, 6, 30}, 18, 30, 5}};
};

TEST_F(ServerSync, PairThenSyncNowLoadsWhatADirectLoadLoads) {
    serve();
    pair_app();
    SyncResult result = sync();
    EXPECT_EQ(result.status, RunStatus::ok);
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "ok");

    direct_load("direct");
    const std::string loaded = tables("acme");
    EXPECT_EQ(loaded, tables("direct"));
    EXPECT_NE(front.query("SELECT count() FROM vouchers", "acme"), "0\n");
    EXPECT_EQ(work_tables("acme"), "") << "finish drops the work tables";
    EXPECT_EQ(front.query("EXISTS TABLE salary_ledgers", "acme"), "0\n") << "the salary lists are off";

    // The run is on record with its status word and the PC's check lines.
    std::string recorded = runs();
    EXPECT_NE(recorded.find("  ok "), std::string::npos) << recorded;
    ASSERT_FALSE(result.lines.empty());
    EXPECT_NE(recorded.find(result.lines.front()), std::string::npos) << recorded;
    EXPECT_NE(recorded.find(", companies 2\n"), std::string::npos) << recorded;
    auto devices = server->command({"devices", ACCOUNT});
    EXPECT_NE(devices.out.find("active"), std::string::npos) << devices.out;

    // Ravi's Stores cannot be read the next time: it keeps its rows of the last run.
    tally->stop();
    sim::Options only_acme;
    only_acme.company_names = {"Acme Traders"};
    only_acme.start_year = 2024;
    only_acme.vouchers_per_day = 6;
    only_acme.ledgers = 40;
    only_acme.stock_items = 12;
    tally = std::make_unique<sim::Simulator>(only_acme);
    tally->start();
    settings.tally_port = tally->port();
    const std::string ravi = front.query("SELECT * FROM vouchers WHERE company = 'Ravi\\'s Stores' ORDER BY ALL", "acme");
    EXPECT_EQ(sync().status, RunStatus::partial);
    EXPECT_EQ(front.query("SELECT * FROM vouchers WHERE company = 'Ravi\\'s Stores' ORDER BY ALL", "acme"), ravi);
    EXPECT_NE(runs().find("kept from the last run: Ravi's Stores"), std::string::npos);
    // The device token was shown once, to the app, and never reached the server's log.
    EXPECT_EQ(server->log().find(settings.device_token()), std::string::npos);
}

TEST_F(ServerSync, AKillInTheMiddleOfASyncLeavesTheLiveTablesAndTheNextSyncSucceeds) {
    serve();
    pair_app();
    ASSERT_EQ(sync().status, RunStatus::ok);
    const std::string before = tables("acme");

    // Killed when the second company begins: the first one's rows are in the work tables.
    std::string error = app_error_of([&] {
        sync([&](const std::string& company) {
            if (company == "Ravi's Stores") server->kill();
        });
    });
    EXPECT_EQ(error,
              "lost the connection to the server and could not get it back within 5 minutes. The data on the server "
              "is unchanged; try again later.");
    EXPECT_EQ(tables("acme"), before);

    serve();
    EXPECT_EQ(tables("acme"), before);
    EXPECT_EQ(work_tables("acme"), "") << "the restart drops what the killed session staged";
    EXPECT_NE(runs().find("failed        device 1"), std::string::npos) << runs();
    EXPECT_NE(runs().find("the server stopped during the session; nothing of it went live"), std::string::npos);
    EXPECT_EQ(sync().status, RunStatus::ok);
    EXPECT_EQ(tables("acme"), before) << "the same books load the same rows";
}

// The server killed (SIGKILL) while its finish swaps the new tables in, held by the ClickHouse
// front at an exchange. Killed before the first exchange was done nothing of the session went
// live; after it, the session's data is committed and the restart swaps in the other tables
// (the core's roll-forward). Either way every live table holds one load, with the same mark,
// and the next sync goes through.
TEST_F(ServerSync, AKillAtAnExchangeIsRolledForwardAndNoLiveTableIsLeftOfAnotherLoad) {
    serve();
    pair_app();
    ASSERT_EQ(sync().status, RunStatus::ok);
    // The live tables' marks: the load each table's data came from.
    auto marks = [&] {
        std::string names;
        for (auto t : TABLES) names += (names.empty() ? "'" : ", '") + std::string(t) + "'";
        return front.query("SELECT DISTINCT comment FROM system.tables WHERE database = 'acme' AND name IN (" + names +
                           ") ORDER BY comment");
    };
    auto loads_live = [&] {
        const std::string m = marks();
        return std::count(m.begin(), m.end(), '\n');
    };
    ASSERT_EQ(loads_live(), 1) << marks();

    int vouchers_per_day = 6;
    // The 19 tables and load_state, the record of each company's load, are exchanged.
    const int exchanges = static_cast<int>(TABLES.size()) + 1;
    // k: the exchange at which the server is held and killed; exchanges + 1: once every table
    // was exchanged, as its finish drops the work tables (the second statement dropping
    // companies_new; the first was the session's start).
    for (int k : {1, 7, exchanges + 1}) {
        SCOPED_TRACE("killed at exchange " + std::to_string(k));
        const std::string before = tables("acme");
        const std::string mark_before = marks();
        // Other books than the live ones, so that every table of this load can be told apart.
        tally->stop();
        sim::Options books;
        books.companies = 2;
        books.company_names = NAMES;
        books.start_year = 2024;
        books.vouchers_per_day = ++vouchers_per_day;
        books.ledgers = 40 + k;
        books.stock_items = 12 + k;
        tally = std::make_unique<sim::Simulator>(books);
        tally->start();
        settings.tally_port = tally->port();

        front.set_faults({{"stall-text", k <= exchanges ? std::to_string(k) + ":EXCHANGE TABLES"
                                                 : "2:DROP TABLE IF EXISTS companies_new"}});
        const long stalled = front.stat("stalled");
        std::string error;
        std::thread syncing([&] { error = app_error_of([&] { sync(); }); });
        for (int i = 0; i < 1200 && front.stat("stalled") == stalled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool reached = front.stat("stalled") == stalled + 1;
        server->kill();
        front.set_faults({});  // the held exchange is dropped, never run
        syncing.join();
        ASSERT_TRUE(reached) << "the finish never reached exchange " << k;
        // Killed inside its finish: the app cannot know which side of the swap the server
        // stopped on, so it claims neither.
        EXPECT_EQ(error,
                  "lost the connection to the server while it was taking the new data and could not get it back within "
                  "5 minutes. The server may or may not have taken the new data; the next sync will settle it.");
        if (k > 1) {
            EXPECT_EQ(loads_live(), k <= exchanges ? 2 : 1) << "the first exchanges were done before the kill";
        }

        const std::size_t logged = server->log().size();
        serve();
        EXPECT_EQ(loads_live(), 1) << "one load in every table: " << marks();
        EXPECT_EQ(work_tables("acme"), "");
        const std::string recorded = runs();
        if (k == 1) {
            EXPECT_EQ(tables("acme"), before);
            EXPECT_EQ(marks(), mark_before);
            EXPECT_NE(recorded.find("the server stopped before the new data was swapped in; nothing of it went live"),
                      std::string::npos) << recorded;
        } else {
            EXPECT_NE(tables("acme"), before);
            EXPECT_NE(recorded.find("unreported"), std::string::npos) << recorded;
            const std::string message =
                k <= exchanges ? "its restart swapped in the other " + std::to_string(exchanges - k + 1) + " tables"
                        : "its data went live; the server stopped before its finish was answered";
            EXPECT_NE(recorded.find(message), std::string::npos) << recorded;
        }
        const std::string restart_log = server->log().substr(logged);
        EXPECT_EQ(restart_log.find("swapping in the other") != std::string::npos, k > 1 && k <= exchanges) << restart_log;
        // The next sync of the same books loads them whole; after a roll-forward that is the
        // data the killed session had made live.
        const std::string rolled = tables("acme");
        ASSERT_EQ(sync().status, RunStatus::ok);
        if (k > 1) {
            EXPECT_EQ(tables("acme"), rolled);
        }
        EXPECT_EQ(loads_live(), 1) << marks();
    }
}

TEST_F(ServerSync, ASessionIdleForItsIdleTimeIsEndedAndTheNextSyncSucceeds) {
    FakeClock server_clock;
    InProcessServer in_process(server->data() / "state", front, server_clock);
    pair_app(in_process.url());
    ASSERT_EQ(sync().status, RunStatus::ok);
    const std::string before = tables("acme");
    // The PC goes quiet (a stuck Tally, say) when the second company begins. A second short
    // of the idle time (the default, 30 minutes) the reaper's round leaves the session be; at
    // the idle time it ends it.
    std::string staged;
    std::string error = app_error_of([&] {
        sync([&](const std::string& company) {
            if (company != "Ravi's Stores") return;
            server_clock.advance(1799);
            in_process.service().expire_idle();
            EXPECT_EQ(in_process.service().open_sessions(), 1);
            staged = work_tables("acme");
            server_clock.advance(1);
            in_process.service().expire_idle();
            EXPECT_EQ(in_process.service().open_sessions(), 0);
        });
    });
    EXPECT_NE(staged, "") << "the first company was staged";
    EXPECT_EQ(error, "this sync session has ended; start a new sync");
    EXPECT_EQ(tables("acme"), before);
    EXPECT_EQ(work_tables("acme"), "");
    EXPECT_NE(runs().find("expired: no request for 1800 s; nothing of it went live"), std::string::npos) << runs();
    EXPECT_EQ(sync().status, RunStatus::ok);
    EXPECT_EQ(tables("acme"), before) << "the same books load the same rows";
}

// The app's own outcomes that need no fault switch, against the real server: a stop, a
// revoked pairing, a second PC while the first syncs, and a company that is not in Tally.
TEST_F(ServerSync, AStopARevokedPcAndABusyAccountAreToldAsTheAppTellsThem) {
    serve();
    pair_app();
    cancel = true;
    EXPECT_EQ(app_error_of([&] { sync(); }), "sync stopped. The data on the server is unchanged.");
    EXPECT_NE(runs().find("failed        device 1"), std::string::npos);
    EXPECT_NE(runs().find("  message: Cancelled: "), std::string::npos) << runs();
    EXPECT_EQ(front.query("EXISTS TABLE vouchers_stage", "acme"), "0\n") << "the abort dropped the staging";
    cancel = false;

    // A second PC of the account pairs; while the first one syncs, its Sync now is refused.
    AppSettings second = AppSettings::load();
    second.tally_port = tally->port();
    second.companies = NAMES;
    second.server_url = server->url();
    EXPECT_EQ(pair(second, server->pair_code(ACCOUNT), log, clock), ACCOUNT);
    std::string busy;
    EXPECT_EQ(sync([&](const std::string& company) {
                  if (company == "Ravi's Stores") busy = app_error_of([&] { run_sync(second, log, {}, cancel, clock); });
              }).status,
              RunStatus::ok);
    EXPECT_EQ(busy.rfind("another sync of this account is still running (session ", 0), 0u) << busy;

    ASSERT_EQ(server->command({"revoke", "1"}).status, 0);
    const std::string text = "the pairing of this PC was revoked by the administrator; pair it again";
    EXPECT_EQ(app_error_of([&] { sync(); }), text);
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->summary, text);
    EXPECT_EQ(run_sync(second, log, {}, cancel, clock).status, RunStatus::ok) << "the other PC still syncs";
}

}  // namespace
}  // namespace orvane::app
