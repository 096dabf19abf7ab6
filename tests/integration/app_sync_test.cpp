// The app actions end to end: the Tally check against tally-sim, pairing and Sync now against
// an upload server, each outcome as the user is told it and as last_sync records it. Outcomes
// that need no fault switch are checked against both upload servers (the stand-in and
// orvane-server with a real ClickHouse engine); the others against the stand-in's switches.
// Retry waits go through a FakeClock; the test checks the waits instead of spending them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "orvane/sinks/upload/batch.h"
#include "orvane/text/join.h"
#include "orvane/text/utf8.h"
#include "orvane_app/actions.h"
#include "orvane_app/app_log.h"
#include "orvane_app/platform/system.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/temp_folder.h"
#include "support/upload_target.h"
#include "tally_sim/simulator.h"
#include "upload_server.h"
#include "support/status_print.h"

namespace orvane::app {
namespace {

using orvane::testing::FakeClock;
using orvane::testing::TempFolder;
using orvane::testing::UploadServerKind;
using orvane::testing::UploadTarget;
namespace fs = std::filesystem;

const std::vector<double> UNREACHABLE = {10, 20, 30, 60, 60, 60, 60};

std::string app_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no AppError)";
}

// A loopback port where nothing listens: bound, never listened on, closed.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Everything a Sync now talks to: tally-sim with two companies, an upload server with one
// account, a data folder of its own and a record paired with that account.
class SyncWorld : public ::testing::Test {
protected:
    static constexpr const char* ACCOUNT = "Acme Books";
    const std::vector<std::string> names = {"Acme Traders", "Bharat Stores"};

    virtual UploadServerKind server_kind() const = 0;

    void SetUp() override {
        ::setenv("ORVANE_HOME", home.path().c_str(), 1);
        sim::Options options;
        options.companies = 2;
        options.company_names = names;
        options.start_year = 2024;
        options.vouchers_per_day = 8;
        options.ledgers = 40;
        options.stock_items = 12;
        tally = std::make_unique<sim::Simulator>(options);
        tally->start();
        server = UploadTarget::start(server_kind(), ACCOUNT);
        received = server->stand_in();
        token = server->token();

        settings = AppSettings::load();
        settings.tally_port = tally->port();
        settings.companies = names;
        settings.server_url = server->url();
        settings.set_pairing(ACCOUNT, token);
        settings.save();
    }
    void TearDown() override {
        tally->stop();
        server.reset();
        ::unsetenv("ORVANE_HOME");
    }

    SyncResult sync() {
        SyncWatch watch;
        watch.progress = [this](const SyncProgress& at) {
            progress.push_back(at.company + " " + std::to_string(at.done) + "/" + std::to_string(at.count));
        };
        watch.line = [this](const std::string& level, const std::string& text) { watched.push_back(level + " " + text); };
        watch.checks = [this](const std::vector<std::string>& report) { reports.push_back(report); };
        return run_sync(settings, log, watch, cancel, clock);
    }
    std::string sync_error() { return app_error_of([this] { sync(); }); }

    std::int64_t live_vouchers(const std::string& company) const {
        return static_cast<std::int64_t>(server->live_rows(company, "vouchers").size());
    }
    std::optional<LastSync> saved_last_sync() const { return AppSettings::load().last_sync; }

    TempFolder home;
    std::unique_ptr<sim::Simulator> tally;
    std::unique_ptr<UploadTarget> server;
    // What the stand-in received; null against orvane-server.
    upload_server::Server* received = nullptr;
    std::string token;  // the paired device's
    AppSettings settings;
    Log log;
    testing::MemoryLog lines{log};
    CancelFlag cancel{false};
    std::vector<std::string> progress;
    std::vector<std::string> watched;                // the lines the watcher was given
    std::vector<std::vector<std::string>> reports;  // the check reports it was given
    // Books from 1 April 2024; the sync runs to the fake today, 30 June 2024.
    FakeClock clock{DateTime{Date{2024, 6, 30}, 18, 30, 5}};
};

// Against each upload server.
class SyncNow : public SyncWorld, public ::testing::WithParamInterface<UploadServerKind> {
protected:
    UploadServerKind server_kind() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Servers, SyncNow, testing::every_upload_server(), testing::upload_server_name);

// Against the stand-in: its fault switches, and what it received.
class SyncNowStandIn : public SyncWorld {
protected:
    UploadServerKind server_kind() const override { return UploadServerKind::stand_in; }
    upload_server::Server& stand_in() { return *received; }
};

TEST_P(SyncNow, AllCompaniesLoadedGivesOkWithTheSummaryRecordedAndSaved) {
    SyncResult result = sync();
    EXPECT_EQ(result.status, RunStatus::ok);
    EXPECT_FALSE(result.lines.empty());
    for (const auto& line : result.lines) EXPECT_TRUE(line.starts_with("Acme Traders: ") || line.starts_with("Bharat Stores: ")) << line;

    const std::int64_t vouchers = live_vouchers("Acme Traders") + live_vouchers("Bharat Stores");
    ASSERT_GT(vouchers, 999) << "enough vouchers for a thousands separator";
    const std::string summary = "2 companies, " + with_thousands(vouchers) + " vouchers: all checks OK";
    const LastSync expected{DateTime{Date{2024, 6, 30}, 18, 30, 5}, "ok", summary};
    EXPECT_EQ(settings.last_sync, expected);
    EXPECT_EQ(saved_last_sync(), expected) << "record saves the file";

    EXPECT_EQ(progress, (std::vector<std::string>{"Acme Traders 0/2", "Bharat Stores 1/2"}));
    EXPECT_EQ(server->live_companies(), names);
    // The watcher gets the check report once, as such, and none of it among the lines; the
    // app log keeps it where the run gave it, before the new data went live.
    EXPECT_EQ(reports, std::vector<std::vector<std::string>>{result.lines});
    ASSERT_FALSE(watched.empty());
    for (const auto& line : watched) EXPECT_EQ(line.find("check: "), std::string::npos) << line;
    std::vector<std::string> logged = lines.lines();
    std::vector<std::string> checks;
    for (const auto& line : logged)
        if (line.starts_with("INFO check: ")) checks.push_back(line.substr(12));
    EXPECT_EQ(checks, result.lines);
    EXPECT_EQ(logged.size(), watched.size() + checks.size()) << "every other line reached the watcher";
    auto recorded = server->reports();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].status, "ok");
    EXPECT_EQ(recorded[0].message, "");
    EXPECT_EQ(recorded[0].checks, orvane::text::join(result.lines, "\n"));
    EXPECT_TRUE(server->aborts().empty());
    // The device token went to the server and nowhere near the file or the log.
    EXPECT_EQ(orvane::testing::read_file(home / "settings.json").find(token), std::string::npos);
    for (const auto& line : lines.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    if (!received) return;
    // The session announced the app as its client.
    auto requests = received->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].body.find("\"client\": \"Orvane 1.0.0\""), std::string::npos) << requests[0].body;
}

TEST_P(SyncNow, AnUnreadableCompanyGivesPartialWithTheKeptMessage) {
    settings.companies = {"Acme Traders", "Closed Company"};
    SyncResult result = sync();
    EXPECT_EQ(result.status, RunStatus::partial);
    auto recorded = server->reports();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].status, "partial");
    EXPECT_EQ(recorded[0].message, "kept from the last run: Closed Company");
    EXPECT_EQ(server->live_companies(), std::vector<std::string>{"Acme Traders"})
        << "a company without data of an earlier run keeps nothing";
    const std::string summary = "2 companies, " + with_thousands(live_vouchers("Acme Traders")) +
                                " vouchers: some companies could not be read and kept their last data";
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "partial");
    EXPECT_EQ(settings.last_sync->summary, summary);
    EXPECT_EQ(progress, (std::vector<std::string>{"Acme Traders 0/2", "Closed Company 1/2"}));
}

TEST_P(SyncNow, CancelBeforeTheFirstCompanyAbortsTheSession) {
    cancel = true;
    EXPECT_EQ(sync_error(), "sync stopped. The data on the server is unchanged.");
    auto aborts = server->aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].message, "Cancelled: ");
    EXPECT_TRUE(server->reports().empty());
    EXPECT_TRUE(progress.empty());
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "cancelled");
    EXPECT_EQ(settings.last_sync->summary, "stopped; the data on the server is unchanged");
    EXPECT_EQ(saved_last_sync(), settings.last_sync);
    for (const auto& line : lines.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << "a stop is not logged: " << line;
}

TEST_F(SyncNowStandIn, AServerThatIsNeverReachedIsToldAsSuchWithoutAnAbort) {
    settings.server_url = "http://127.0.0.1:" + std::to_string(free_port());
    EXPECT_EQ(sync_error(),
              "could not reach the server (tried for 5 minutes). Check the internet connection and try again later; "
              "the data on the server is unchanged.");
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, "server not reachable");
    // The start waited the whole schedule, 300 s; no request had reached the server, so no
    // abort waited on it once more.
    EXPECT_EQ(clock.sleeps(), UNREACHABLE);
    double total = 0;
    for (double wait : clock.sleeps()) total += wait;
    EXPECT_EQ(total, 300);
    bool logged = false;
    for (const auto& r : lines.records()) logged |= r.level == LogLevel::error;
    EXPECT_TRUE(logged) << "the unreachable server is an ERROR line";
}

TEST_P(SyncNow, ARejectedTokenGivesTheServersOwnText) {
    settings.set_pairing(ACCOUNT, "dt_not_this_one");
    const std::string text = "this device token is not accepted; pair this PC again";
    EXPECT_EQ(sync_error(), text);
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, text);
    EXPECT_TRUE(server->live_companies().empty());
    EXPECT_TRUE(server->aborts().empty()) << "a refused start leaves no session to abort";
}

TEST_F(SyncNowStandIn, ServerErrorsGiveTheServerErrorMessage) {
    stand_in().add_fault(upload_server::Fault::with_status("begin", 1, 500, 3));
    EXPECT_EQ(sync_error(),
              "the server had a problem and could not finish the sync. The data on the server is unchanged; try "
              "again later, and tell the person who sent you the app if it keeps happening.");
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, "server error");
    EXPECT_EQ(stand_in().aborts().size(), 1u);
    EXPECT_TRUE(stand_in().aborts()[0].message.starts_with("UploadError: ")) << stand_in().aborts()[0].message;
}

TEST_F(SyncNowStandIn, AnAbortAnsweredWithAPageDoesNotHideTheRunsOwnFailure) {
    stand_in().add_fault(upload_server::Fault::with_status("begin", 1, 500, 3));
    stand_in().add_fault(upload_server::Fault::odd_answer("abort", 1, "<html>SECRET proxy page</html>"));
    EXPECT_EQ(sync_error(),
              "the server had a problem and could not finish the sync. The data on the server is unchanged; try "
              "again later, and tell the person who sent you the app if it keeps happening.");
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, "server error");
    std::vector<std::string> told;
    for (const auto& r : lines.records())
        if (r.level == LogLevel::warning && r.message.starts_with("the server was not told that the sync stopped: "))
            told.push_back(r.message);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("is not JSON"), std::string::npos) << told[0];
    EXPECT_EQ(told[0].find("SECRET"), std::string::npos) << told[0];
}

TEST_P(SyncNow, EveryCompanyFailingGivesTheNumberedHints) {
    settings.companies = {"Closed Company"};
    std::string message = sync_error();
    EXPECT_EQ(message, "none of the selected companies could be read from Tally. The data on the server is "
                       "unchanged.\n\n" + tally_help(tally->port()) + "\n  4. The selected companies are open in Tally.");
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, "no company could be exported; nothing swapped in");
    auto aborts = server->aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].message, "SyncError: no company could be exported; nothing swapped in");
}

TEST_F(SyncNowStandIn, AReportThatDoesNotArriveSaysTheDataIsLive) {
    stand_in().add_fault(upload_server::Fault::with_status("report", 1, 500, 3));
    std::string message = sync_error();
    EXPECT_EQ(message, "the data was loaded and is live on the server, but the sync report did not reach it: the "
                       "server had a problem. You do not need to sync again.");
    EXPECT_EQ(server->live_companies(), names) << "the data is live indeed";
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "ok");
    EXPECT_TRUE(settings.last_sync->summary.ends_with("vouchers: all checks OK (the report did not reach the server)"))
        << settings.last_sync->summary;
    EXPECT_TRUE(server->aborts().empty()) << "nothing to abort after finish";
}

// The commonest failure at a bookkeeper's desk: Tally is not running at all. Each company
// fails on its own and is kept, so the run ends with nothing exported, which the user hears
// with the help for the port, not as a server problem.
TEST_P(SyncNow, ATallyThatIsNotRunningGivesTheNumberedHintsForItsPort) {
    const int port = free_port();
    settings.tally_port = port;
    EXPECT_EQ(sync_error(), "none of the selected companies could be read from Tally. The data on the server is "
                            "unchanged.\n\n" + tally_help(port) + "\n  4. The selected companies are open in Tally.");
    ASSERT_TRUE(settings.last_sync);
    EXPECT_EQ(settings.last_sync->status, "failed");
    EXPECT_EQ(settings.last_sync->summary, "no company could be exported; nothing swapped in");
    EXPECT_EQ(saved_last_sync(), settings.last_sync);
    EXPECT_TRUE(server->live_companies().empty());
    EXPECT_TRUE(server->reports().empty());
    auto aborts = server->aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].message, "SyncError: no company could be exported; nothing swapped in");
    // Only Tally's own retries were waited for (10 s and 20 s per request), none of the
    // upload schedule.
    ASSERT_FALSE(clock.sleeps().empty());
    for (double wait : clock.sleeps()) EXPECT_TRUE(wait == 10 || wait == 20) << wait;
}

TEST_F(SyncNowStandIn, NoCompanyChosenOrAnUnpairedPcRecordsNothing) {
    struct Row {
        const char* name;
        std::function<void()> change;
        std::string message;
    } rows[] = {
        {"no company chosen", [this] { settings.companies.clear(); }, "select at least one company"},
        {"not paired", [this] { settings.set_pairing("", ""); }, NOT_PAIRED},
        {"friend without token", [this] { settings.token.clear(); }, NOT_PAIRED},
    };
    const std::string before = orvane::testing::read_file(home / "settings.json");
    for (const auto& row : rows) {
        AppSettings fresh = AppSettings::load();
        std::swap(settings, fresh);
        row.change();
        EXPECT_EQ(sync_error(), row.message) << row.name;
        EXPECT_FALSE(settings.last_sync) << row.name;
        EXPECT_EQ(orvane::testing::read_file(home / "settings.json"), before) << row.name;
    }
    EXPECT_TRUE(stand_in().requests().empty());
}

TEST_F(SyncNowStandIn, ACorruptTokenFailsWithAMessageForTheUser) {
    settings.token = base64_encode(platform::Bytes(64, 0x11));
    EXPECT_EQ(sync_error(), "the saved pairing cannot be read on this computer; pair this PC again");
    EXPECT_FALSE(settings.last_sync);
    EXPECT_TRUE(stand_in().requests().empty());
}

// A token text edited by hand into something that is not Base64 is no expected failure: it
// goes on to the window as an unexpected error, before anything is sent or recorded, and the
// record's lock, taken to read the token, is free again for the window.
TEST_F(SyncNowStandIn, ATokenThatIsNotBase64SendsAndRecordsNothing) {
    settings.token = "not base64 at all!";
    const std::string before = orvane::testing::read_file(home / "settings.json");
    try {
        sync();
        ADD_FAILURE() << "no failure";
    } catch (const AppError& e) {
        ADD_FAILURE() << "an AppError: " << e.what();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("not base64 at all"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(settings.last_sync);
    EXPECT_EQ(orvane::testing::read_file(home / "settings.json"), before);
    EXPECT_TRUE(stand_in().requests().empty());
    ASSERT_TRUE(settings.lock().try_lock());
    settings.lock().unlock();
}

// Every place where a Sync now can fail, in the order a session meets them, each against a
// fresh upload server that holds the data of an earlier run. For each: the word recorded in
// last_sync (in memory and in the file), what the user is told, what the server holds
// afterwards, whether the session was aborted, and the waits. Throughout: the token reaches
// no log line, message, abort text or file in the clear, and the sequence numbers only ever
// repeat for a request sent again after it failed. The cases that need a fault switch run
// against the stand-in only.
TEST_P(SyncNow, EveryFailurePointGivesItsOutcomeAndLeavesTheServerRight) {
    using upload_server::Fault;
    const std::vector<double> none;
    std::vector<double> begin_then_abort_unreachable = {5, 10};
    begin_then_abort_unreachable.insert(begin_then_abort_unreachable.end(), UNREACHABLE.begin(), UNREACHABLE.end());
    const std::string SERVER_ERROR =
        "the server had a problem and could not finish the sync. The data on the server is unchanged; try again "
        "later, and tell the person who sent you the app if it keeps happening.";
    const std::string UNREACHABLE_TEXT =
        "lost the connection to the server and could not get it back within 5 minutes. The data on the server is "
        "unchanged; try again later.";
    const std::string STOPPED = "sync stopped. The data on the server is unchanged.";
    const std::string UNSETTLED = " The server may or may not have taken the new data; the next sync will settle it.";
    const std::string UNSETTLED_SUMMARY = "not known whether the server took the new data";
    const std::string FINISH_LOST =
        "lost the connection to the server while it was taking the new data and could not get it back within 5 "
        "minutes." + UNSETTLED;
    const std::string REPORT_LOST = "the data was loaded and is live on the server, but the sync report did not reach it: ";
    const std::string NO_NEED = ". You do not need to sync again.";
    const std::string OK_SUMMARY = "(ok)";  // the summary of a run that loaded both companies
    const std::string NOT_REPORTED = "(ok, not reported)";

    // What a case may do before the sync, besides its server faults.
    struct World {
        UploadTarget& server;
        sim::Simulator& tally;
        CancelFlag& cancel;
        std::function<void(const std::string&)>& on_company;  // called with each company begun
        std::function<void(const std::string&)>& on_line;     // called with each log message
    };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::function<void(World&)> arrange;
        std::string status;   // recorded
        std::string message;  // the AppError's message, or its start when it ends in "*"; empty: no failure
        std::string summary;  // recorded; OK_SUMMARY / NOT_REPORTED for the run's own summary
        std::array<bool, 2> fresh;  // per company: the server holds this run's rows (else the old ones)
        std::string aborted;  // start of the abort message the server recorded; empty: none recorded
        bool abort_sent;      // an abort request went out (recorded or not)
        bool error_line;      // an ERROR line in the log
        std::vector<double> waits;
    };
    const Case cases[] = {
        {"all well", {}, nullptr, "ok", "", OK_SUMMARY, {true, true}, "", false, false, none},
        {"start refused while another session of the account is open", {},
         [](World& w) {
             Log quiet;
             Api other(w.server.url(), w.server.token(), quiet, 60);
             other.call("POST", "sync/start",
                        Json::object({{"session", new_session_id()}, {"companies", Json::strings({"X"})}, {"client", "t"}}));
         },
         "failed", "another sync of this account is still running (session *", "", {false, false}, "", true, false, none},
        {"a rows batch answered 503 twice, then taken", {Fault::with_status("rows", 2, 503, 2)}, nullptr, "ok", "",
         OK_SUMMARY, {true, true}, "", false, false, {10, 20}},
        {"a rows batch taken but its answer lost", {Fault::dropped("rows", 3, /*after_work=*/true)}, nullptr, "ok", "",
         OK_SUMMARY, {true, true}, "", false, false, {10}},
        {"the server gone for good during the rows", {Fault::with_status("rows", 3, 503, 8)}, nullptr, "failed",
         UNREACHABLE_TEXT, "server not reachable", {false, false}, "UploadError: POST sync/", true, true, UNREACHABLE},
        {"a batch answered but not taken: the commit's counts differ", {Fault::blank_answer("rows", 1)}, nullptr,
         "failed", "row counts differ for *", "", {false, false}, "UploadRejected: HTTP 409: row counts differ for ",
         true, false, none},
        {"a commit taken but its answer lost", {Fault::dropped("commit", 1, /*after_work=*/true)}, nullptr, "ok", "",
         OK_SUMMARY, {true, true}, "", false, false, {10}},
        {"a company failing part-way is kept", {},
         [](World& w) {
             sim::Fault outside;
             outside.kind = sim::FaultKind::outside_period;
             outside.object_type = "Voucher";
             outside.nth = 2;
             w.tally.add_fault(outside);
         },
         "partial", "", "", {false, true}, "", false, true, none},
        {"a Tally check differs", {},
         [](World& w) {
             sim::Fault closing;
             closing.kind = sim::FaultKind::ledger_closing;
             closing.object_type = "Ledger";
             w.tally.add_fault(closing);
         },
         "checks_failed", "", OK_SUMMARY, {true, true}, "", false, false, none},
        {"the keep of a failed company meets server errors", {Fault::with_status("keep", 1, 500, 3)},
         [](World& w) {
             sim::Fault outside;
             outside.kind = sim::FaultKind::outside_period;
             outside.object_type = "Voucher";
             outside.nth = 2;
             w.tally.add_fault(outside);
         },
         "failed", SERVER_ERROR, "server error", {false, false}, "UploadError: POST sync/", true, true, {5, 10}},
        {"finish refused", {Fault::with_status("finish", 1, 409)}, nullptr, "failed", "injected fault 409",
         "injected fault 409", {false, false}, "UploadRejected: HTTP 409: injected fault 409", true, false, none},
        {"finish unreachable for good", {Fault::with_status("finish", 1, 503, 8)}, nullptr, "failed", FINISH_LOST,
         UNSETTLED_SUMMARY, {false, false}, "UploadError: POST sync/", true, true, UNREACHABLE},
        {"finish met server errors", {Fault::with_status("finish", 1, 500, 3)}, nullptr, "failed",
         "the server had a problem while it was taking the new data." + UNSETTLED, UNSETTLED_SUMMARY, {false, false},
         "UploadError: POST sync/", true, true, {5, 10}},
        {"finish done but its answer lost", {Fault::dropped("finish", 1, /*after_work=*/true)}, nullptr, "ok", "",
         OK_SUMMARY, {true, true}, "", false, false, {10}},
        // The finish went out and failed otherwise than by a refusal of its first attempt: the
        // app cannot know whether the new data went live, whether it did (the answers lost
        // after the work) or not; only a refusal of the first attempt leaves it unchanged.
        {"finish done and every answer to it lost", {Fault::dropped("finish", 1, /*after_work=*/true, 8)}, nullptr,
         "failed", FINISH_LOST, UNSETTLED_SUMMARY, {true, true}, "UploadError: POST sync/", true, true, UNREACHABLE},
        {"finish never done and every attempt unanswered", {Fault::dropped("finish", 1, /*after_work=*/false, 8)},
         nullptr, "failed", FINISH_LOST, UNSETTLED_SUMMARY, {false, false}, "UploadError: POST sync/", true, true,
         UNREACHABLE},
        {"finish's answer lost, then the server gone", {Fault::dropped("finish", 1, true), Fault::with_status("finish", 2, 503, 7)},
         nullptr, "failed", FINISH_LOST, UNSETTLED_SUMMARY, {true, true}, "UploadError: POST sync/", true, true,
         UNREACHABLE},
        {"finish's answer lost, then refused as a restarted server refuses it",
         {Fault::dropped("finish", 1, true), Fault::with_status("finish", 2, 409)}, nullptr, "failed",
         "the server's answer to taking the new data was lost; asked again, it said: injected fault 409." + UNSETTLED,
         UNSETTLED_SUMMARY, {true, true}, "UploadRejected: HTTP 409: injected fault 409", true, true, {10}},
        {"report refused", {Fault::with_status("report", 1, 400)}, nullptr, "ok",
         REPORT_LOST + "injected fault 400" + NO_NEED, NOT_REPORTED, {true, true}, "", false, false, none},
        {"report unreachable for good", {Fault::with_status("report", 1, 503, 8)}, nullptr, "ok",
         REPORT_LOST + "the connection to the server was lost" + NO_NEED, NOT_REPORTED, {true, true}, "", false, true,
         UNREACHABLE},
        {"the abort of a failed run cannot reach the server either",
         {Fault::with_status("begin", 1, 500, 3), Fault::with_status("abort", 1, 503, 8)}, nullptr, "failed",
         SERVER_ERROR, "server error", {false, false}, "", true, true, begin_then_abort_unreachable},
        {"stop at the first table of the first company", {},
         [](World& w) { w.on_company = [&w](const std::string&) { w.cancel = true; }; }, "cancelled", STOPPED,
         "stopped; the data on the server is unchanged", {false, false}, "Cancelled: ", true, false, none},
        {"stop part-way through the first company", {},
         [](World& w) {
             w.on_line = [&w](const std::string& line) {
                 if (line.find("closing stock") != std::string::npos) w.cancel = true;
             };
         },
         "cancelled", STOPPED, "stopped; the data on the server is unchanged", {false, false}, "Cancelled: ", true,
         false, none},
        {"stop at the second company, the first committed", {},
         [](World& w) {
             w.on_company = [&w](const std::string& company) {
                 if (company == "Bharat Stores") w.cancel = true;
             };
         },
         "cancelled", STOPPED, "stopped; the data on the server is unchanged", {false, false}, "Cancelled: ", true,
         false, none},
    };

    for (const auto& c : cases) {
        if (!c.faults.empty() && !received) continue;
        SCOPED_TRACE(c.name);
        tally->clear_faults();
        auto fresh_server = UploadTarget::start(GetParam(), ACCOUNT);
        upload_server::Server* fresh_received = fresh_server->stand_in();
        // One voucher of the earlier run per company, told apart from this run's by its line.
        std::map<std::string, testing::CompanyData> earlier;
        std::map<std::string, std::string> old_line;
        for (const auto& company : names) {
            earlier[company] = testing::earlier_run(company, 1);
            old_line[company] = testing::sorted_lines("vouchers", earlier[company]["vouchers"]).front();
        }
        fresh_server->set_live(earlier);
        for (const auto& f : c.faults) fresh_received->add_fault(f);
        const std::string case_token = fresh_server->token();

        AppSettings record = AppSettings::load();
        record.server_url = fresh_server->url();
        record.set_pairing(ACCOUNT, case_token);
        record.last_sync.reset();
        record.save();
        Log case_log;
        testing::MemoryLog case_lines{case_log};
        // The app's own log file, so that the search for the token below covers it too.
        fs::create_directories(home / "logs");
        RotatingFile log_file(home / "logs" / "orvane.log");
        case_log.attach([&](LogLevel level, const std::string& line) { log_file.write(level, line); });
        FakeClock case_clock{DateTime{Date{2024, 6, 30}, 18, 30, 5}};
        CancelFlag stop{false};
        std::function<void(const std::string&)> on_company, on_line;
        World world{*fresh_server, *tally, stop, on_company, on_line};
        if (c.arrange) c.arrange(world);
        case_log.attach([&](LogLevel, const std::string& line) {
            if (on_line) on_line(line);
        });
        const std::size_t before = fresh_received ? fresh_received->requests().size() : 0;

        std::string message;
        try {
            SyncWatch watch;
            watch.progress = [&](const SyncProgress& at) {
                if (on_company) on_company(at.company);
            };
            run_sync(record, case_log, watch, stop, case_clock);
        } catch (const AppError& e) {
            message = e.what();
        }
        if (fresh_received) fresh_received->stop();

        // What the user is told and what is recorded.
        if (c.message.ends_with("*"))
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
        else
            EXPECT_EQ(message, c.message);
        std::int64_t vouchers = 0;
        for (const auto& company : names) {
            auto rows = fresh_server->live_rows(company, "vouchers");
            if (!(rows.size() == 1 && rows[0] == old_line[company])) vouchers += static_cast<std::int64_t>(rows.size());
        }
        // A run that loaded its data is summed up from its status; a failed one by its case.
        const std::map<std::string, std::string> loaded = {
            {"ok", "all checks OK"},
            {"checks_failed", "loaded, but some Tally checks differ (see details)"},
            {"partial", "some companies could not be read and kept their last data"},
        };
        std::string summary = c.summary.empty() ? message : c.summary;
        if (loaded.count(c.status)) {
            summary = "2 companies, " + with_thousands(vouchers) + " vouchers: " + loaded.at(c.status);
            if (c.summary == NOT_REPORTED) summary += " (the report did not reach the server)";
        }
        ASSERT_TRUE(record.last_sync);
        EXPECT_EQ(record.last_sync->status, c.status);
        EXPECT_EQ(record.last_sync->summary, summary);
        EXPECT_EQ(record.last_sync->at, (DateTime{Date{2024, 6, 30}, 18, 30, 5}));
        EXPECT_EQ(saved_last_sync(), record.last_sync) << "the outcome is in the file";

        // What the server holds: this run's rows only where the run says they went live.
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto rows = fresh_server->live_rows(names[i], "vouchers");
            const std::string& old = old_line[names[i]];
            if (c.fresh[i]) {
                EXPECT_FALSE(rows.empty()) << names[i];
                EXPECT_TRUE(std::find(rows.begin(), rows.end(), old) == rows.end()) << names[i] << " still has old rows";
            } else {
                EXPECT_EQ(rows, std::vector<std::string>{old}) << names[i] << " lost its rows of the last run";
            }
        }
        auto aborts = fresh_server->aborts();
        if (c.aborted.empty()) {
            EXPECT_EQ(aborts.size(), 0u);
        } else {
            ASSERT_EQ(aborts.size(), 1u);
            EXPECT_TRUE(aborts[0].message.starts_with(c.aborted)) << aborts[0].message;
            if (fresh_received) {
                EXPECT_EQ(aborts[0].session, fresh_received->sessions().back());
            }
        }
        const bool reported = c.status != "failed" && c.status != "cancelled" && c.summary != NOT_REPORTED;
        auto reports_recorded = fresh_server->reports();
        EXPECT_EQ(reports_recorded.size(), reported ? 1u : 0u);
        if (reported) {
            EXPECT_EQ(reports_recorded[0].status, c.status);
        }
        EXPECT_EQ(case_clock.sleeps(), c.waits);

        // The log: an ERROR line where one is due, and never the token.
        bool error_line = false;
        for (const auto& r : case_lines.records()) {
            error_line |= r.level == LogLevel::error;
            EXPECT_EQ(r.message.find(case_token), std::string::npos) << r.message;
        }
        EXPECT_EQ(error_line, c.error_line);
        EXPECT_EQ(message.find(case_token), std::string::npos);
        for (const auto& a : aborts) EXPECT_EQ(a.message.find(case_token), std::string::npos) << a.message;
        EXPECT_FALSE(orvane::testing::read_file(home / "logs" / "orvane.log").empty());
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(orvane::testing::read_file(entry.path()).find(case_token), std::string::npos) << entry.path();
            }
        }
        if (!fresh_received) continue;

        auto sent = fresh_received->endpoints();
        EXPECT_EQ(std::count(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), "abort") > 0, c.abort_sent);
        // Numbers: 1 first, then one more each time, the same again only for a request sent
        // again after its attempt went unanswered or failed on the server's side.
        std::int64_t last = 0;
        int last_status = 200;
        auto requests = fresh_received->requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            auto seq = requests[i].header("X-Sync-Seq");
            if (!seq) continue;
            std::int64_t n = std::stoll(*seq);
            if (n == last) {
                EXPECT_TRUE(last_status == 0 || last_status >= 500) << requests[i].path << " repeats " << n;
            } else {
                EXPECT_EQ(n, last + 1) << requests[i].path;
            }
            last = n;
            last_status = requests[i].status;
        }
    }
}

// ---------------------------------------------------------------------------

TEST_F(SyncNowStandIn, TallyCompaniesListsTheOpenCompaniesInTallysOrder) {
    EXPECT_EQ(tally_companies(tally->port(), 30, clock), names);
}

TEST(TallyCheck, NothingListeningGivesTheHelpWithThePortTwice) {
    FakeClock clock;
    int port = free_port();
    std::string message = app_error_of([&] { tally_companies(port, 30, clock); });
    EXPECT_EQ(message, tally_help(port));
    EXPECT_EQ(count_of(message, std::to_string(port)), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20})) << "the client's own retries, not slept";
}

TEST(TallyCheck, ATallyWithNoCompanyOpenAndATallyErrorGiveTheirMessages) {
    struct Row {
        const char* name;
        std::string answer;
        std::string message;
    } rows[] = {
        {"no company open",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA><COLLECTION>"
         "<COMPANY></COMPANY></COLLECTION></DATA></BODY></ENVELOPE>",
         "Tally is running but no company is open. Open your companies in Tally (Alt+F3 / F3) and check again."},
        {"a Tally error answer",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA>"
         "<LINEERROR>Could not find Report 'Export'!</LINEERROR></DATA></BODY></ENVELOPE>",
         "Tally answered with an error: "},
    };
    for (const auto& row : rows) {
        httplib::Server fake;
        fake.Post("/", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(row.answer, "text/xml; charset=utf-8");
        });
        int port = fake.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { fake.listen_after_bind(); });
        FakeClock clock;
        std::string message = app_error_of([&] { tally_companies(port, 30, clock); });
        fake.stop();
        serving.join();
        EXPECT_TRUE(message.starts_with(row.message)) << row.name << ": " << message;
    }
}

// ---------------------------------------------------------------------------

class PairingWorld : public ::testing::Test {
protected:
    virtual UploadServerKind server_kind() const = 0;
    void SetUp() override {
        ::setenv("ORVANE_HOME", home.path().c_str(), 1);
        server = UploadTarget::start(server_kind(), "Acme Books");
        received = server->stand_in();
        code = server->pairing_code();
        settings.server_url = server->url();
    }
    void TearDown() override {
        server.reset();
        ::unsetenv("ORVANE_HOME");
    }

    TempFolder home;
    std::unique_ptr<UploadTarget> server;
    upload_server::Server* received = nullptr;  // null against orvane-server
    std::string code;  // a pairing code of the account
    AppSettings settings;
    Log log;
    FakeClock clock;
};

// Against each upload server.
class Pairing : public PairingWorld, public ::testing::WithParamInterface<UploadServerKind> {
protected:
    UploadServerKind server_kind() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Servers, Pairing, testing::every_upload_server(), testing::upload_server_name);

// Against the stand-in's fault switches.
class PairingStandIn : public PairingWorld {
protected:
    UploadServerKind server_kind() const override { return UploadServerKind::stand_in; }
};

TEST_P(Pairing, ATrimmedCodeGivesTheFriendAndAWorkingTokenButSavesNothing) {
    EXPECT_EQ(pair(settings, "  " + code + " \n", log, clock), "Acme Books");
    EXPECT_TRUE(settings.paired());
    EXPECT_EQ(settings.friend_name, "Acme Books");
    EXPECT_FALSE(fs::exists(home / "settings.json")) << "the caller saves";
    EXPECT_EQ(server->paired_devices(), std::vector<std::string>{text::cut_chars(platform::host_name(), 100)});
    if (received) {
        auto requests = received->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find("\"code\": \"" + code + "\""), std::string::npos) << requests[0].body;
    }
    // The stored token opens a session.
    Api api(server->url(), settings.device_token(), log, 60, clock);
    EXPECT_NO_THROW(api.call("POST", "sync/start",
                             Json::object({{"session", new_session_id()},
                                           {"companies", Json::strings({"A"})},
                                           {"client", "test"}})));
}

// A refusal's message is the server's own text; a message ending in "*" is its start.
TEST_P(Pairing, BlankRefusedAndUnreachableCodesChangeNothing) {
    settings.set_pairing("Old Friend", "dt_old");
    const std::string old_token = settings.token;
    // On the stand-in the second pair request meets a proxy's page instead of the server's
    // JSON error.
    if (received) {
        auto proxy_page = upload_server::Fault::with_status("pair", 2, 403);
        proxy_page.body = "<html><body>Forbidden</body></html>";
        received->add_fault(proxy_page);
    }
    struct Row {
        const char* name;
        std::string code;
        std::string server;
        std::string message;
        bool sends;
        bool stand_in_only;
    } rows[] = {
        {"blanks only", " \t\n ", server->url(), "enter the pairing code you were sent", false, false},
        {"empty", "", server->url(), "enter the pairing code you were sent", false, false},
        {"unknown code", "NOPE-NOPE-NOPE", server->url(), "this pairing code is not valid*", true, false},
        {"a refusal without a text of the server's", code, server->url(), "HTTP 403 Forbidden", true, true},
        {"server unreachable", code, "http://127.0.0.1:" + std::to_string(free_port()),
         "cannot reach the server; check the internet connection and try again", false, false},
    };
    for (const auto& row : rows) {
        if (row.stand_in_only && !received) continue;
        std::size_t before = received ? received->requests().size() : 0;
        settings.server_url = row.server;
        std::string message = app_error_of([&] { pair(settings, row.code, log, clock); });
        if (row.message.ends_with("*"))
            EXPECT_TRUE(message.starts_with(row.message.substr(0, row.message.size() - 1))) << row.name << ": " << message;
        else
            EXPECT_EQ(message, row.message) << row.name;
        if (received) {
            EXPECT_EQ(received->requests().size() > before, row.sends) << row.name;
        }
        EXPECT_EQ(settings.friend_name, "Old Friend") << row.name;
        EXPECT_EQ(settings.token, old_token) << row.name;
    }
    EXPECT_TRUE(server->paired_devices().empty());
    // Only the unreachable server was waited for, on the whole unreachable schedule; a
    // refusal is not retried.
    EXPECT_EQ(clock.sleeps(), UNREACHABLE);
}

// A success answer that does not name both the friend and a token is no pairing: it goes
// on as an unexpected error, and the pairing the PC had stays as it was rather than being
// swapped for one without a token while the user hears that the PC is paired.
TEST_F(PairingStandIn, AnAnswerWithoutAFriendOrATokenKeepsTheOldPairing) {
    settings.set_pairing("Old Friend", "dt_old");
    const std::string old_token = settings.token;
    const char* answers[] = {
        R"({"friend": "Acme Books", "token": ""})",
        R"({"friend": "", "token": "dt_new"})",
        R"({"friend": "Acme Books"})",
        R"({"token": "dt_new"})",
        R"({"friend": "Acme Books", "token": 12})",
    };
    int nth = 0;
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        received->add_fault(upload_server::Fault::odd_answer("pair", ++nth, answer));
        try {
            pair(settings, code, log, clock);
            ADD_FAILURE() << "taken as a pairing";
        } catch (const AppError& e) {
            ADD_FAILURE() << "told as an expected failure: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("the upload server's answer to pair holds no ")) << e.what();
        }
        EXPECT_EQ(settings.friend_name, "Old Friend");
        EXPECT_EQ(settings.token, old_token);
        EXPECT_EQ(settings.device_token(), "dt_old");
    }
}

}  // namespace
}  // namespace orvane::app
