// One sync as a user runs it: tally-sim holds the books, `sync` exports them through an
// UploadSink, and an upload server takes the session: the strict stand-in, and orvane-server
// loading a real ClickHouse engine. Checked: the server holds exactly the rows the run
// produced, a company that fails part-way is kept with its rows of the last run, and a run
// limited to some companies asks for the loaded companies and keeps the others; on the
// stand-in also that the requests come in the order of a session with their numbers, that
// commits carry the counts and that the rows sent for a kept company are set aside.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/run/export_run.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sync/session.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/recording_sink.h"
#include "support/sink_rows.h"
#include "support/upload_target.h"
#include "tally_sim/simulator.h"
#include "upload_server.h"
#include "support/status_print.h"

namespace orvane {
namespace {

using testing::UploadServerKind;
using upload_server::Fault;
using testing::json_row;

constexpr const char* ACCOUNT = "acme-books";
const std::string ACME = "Acme Traders";
const std::string BETA = "Beta Exports";

// Keeps the JSON lines of every committed company, as the server should hold them.
class CapturingSink final : public Sink {
public:
    std::map<std::string, upload_server::CompanyRows> committed;

    void begin() override {}
    void begin_company(const std::string&) override { current_.clear(); }
    void write(std::string_view table_name, const Rows& rows) override {
        auto& lines = current_[std::string(table_name)];
        for (auto& row : rows) lines.push_back(json_row(table(table_name), row));
    }
    void commit_company(const std::string& company) override { committed[company] = std::move(current_); }
    std::int64_t keep_company(const std::string&) override { return 0; }
    std::vector<std::string> loaded_companies() override { return {}; }
    void finish() override {}
    void abort(const std::string&) override {}

private:
    upload_server::CompanyRows current_;
};

std::vector<std::string> seqs(const std::vector<upload_server::Received>& requests) {
    std::vector<std::string> out;
    for (auto& r : requests) out.push_back(r.header("X-Sync-Seq").value_or(""));
    return out;
}

class SyncTest : public ::testing::TestWithParam<UploadServerKind> {
protected:
    static sim::Options books() {
        sim::Options o;
        o.companies = 2;
        o.company_names = {ACME, BETA};
        o.vouchers_per_day = 3;
        o.ledgers = 40;
        o.stock_items = 12;
        return o;
    }
    SyncTest() {
        tally.start();
        SettingsValues v;
        v.tally_url = tally.url();
        v.companies = std::vector<std::string>{ACME, BETA};
        settings.emplace(settings::make(v));
        // The whole financial year of the generated books.
        clock.set_now(DateTime{Date{2025, 3, 31}, 18, 0, 0});
    }

    // The requests of the stand-in from the index on, by kind.
    std::vector<std::string> kinds_from(std::size_t first) const {
        auto all = received->endpoints();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }

    sim::Simulator tally{books()};
    std::unique_ptr<testing::UploadTarget> server = testing::UploadTarget::start(GetParam(), ACCOUNT);
    // What the stand-in received; null against orvane-server.
    upload_server::Server* received = server->stand_in();
    testing::FakeClock clock;
    Log log;
    testing::MemoryLog memory{log};
    Api api{server->url(), server->token(), log, REQUEST_TIMEOUT, clock};
    std::optional<Settings> settings;
};
INSTANTIATE_TEST_SUITE_P(Servers, SyncTest, testing::every_upload_server(), testing::upload_server_name);

// The kinds of a session for the companies given: each company's begin, its rows, then its
// commit or keep.
std::vector<std::string> collapse_rows(const std::vector<std::string>& kinds) {
    std::vector<std::string> out;
    for (auto& k : kinds) {
        if (k == "rows" && !out.empty() && out.back() == "rows...") continue;
        out.push_back(k == "rows" ? "rows..." : k);
    }
    return out;
}

TEST_P(SyncTest, SessionsAsAUserRunsThem) {
    // What the run produces, for comparing with what the server ends up holding.
    CapturingSink expected;
    run_export(*settings, expected, log, std::nullopt, std::nullopt, {}, clock);
    ASSERT_EQ(expected.committed.size(), 2u);
    std::size_t acme_voucher_requests = 0;
    for (auto& r : tally.requests())
        acme_voucher_requests += r.object_type == "Voucher" && r.company == ACME;
    ASSERT_GT(acme_voucher_requests, 40u);

    // 1. Both companies exported.
    auto first = sync(*settings, api, "Orvane test", log, {}, clock);
    EXPECT_EQ(first.status, RunStatus::ok);
    EXPECT_EQ(server->live_companies(), (std::vector<std::string>{ACME, BETA}));
    for (auto& company : {ACME, BETA}) {
        EXPECT_EQ(server->live(company), testing::sorted(expected.committed[company])) << company;
    }
    auto reports = server->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "ok");
    EXPECT_EQ(reports[0].message, "");
    std::string joined;
    for (auto& l : first.lines) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(reports[0].checks, joined);
    auto logged = memory.messages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().rfind("sync finished (ok): groups ", 0), 0u) << logged.back();
    if (received) {
        auto requests = received->requests();
        auto kinds = collapse_rows(received->endpoints());
        EXPECT_EQ(kinds, (std::vector<std::string>{"start", "begin", "rows...", "commit", "begin", "rows...", "commit",
                                                   "finish", "report"}));
        auto numbers = seqs(requests);
        EXPECT_EQ(numbers[0], "") << "sync/start carries no number";
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], std::to_string(i)) << "request " << i;
        // Every commit carries the counts of the rows the server holds, every table written
        // (the empty ones with 0).
        auto commits = received->commits();
        ASSERT_EQ(commits.size(), 2u);
        for (auto& c : commits) {
            auto held = received->live(ACCOUNT, c.company);
            for (auto& [table, n] : c.rows) {
                auto it = held.find(table);
                EXPECT_EQ(n, static_cast<std::int64_t>(it == held.end() ? 0 : it->second.size()))
                    << c.company << " " << table;
            }
            EXPECT_EQ(c.rows.size(), expected.committed[c.company].size()) << c.company;
            EXPECT_EQ(c.rows.front().first, "groups") << "master tables come first";
            EXPECT_EQ(c.rows.back().first, "companies") << "the companies row comes last";
        }
    }

    // 2. Beta fails part-way (a voucher outside its period, on Beta's third voucher request):
    // kept with its rows of the first sync, the rows sent for it set aside.
    sim::Fault outside;
    outside.kind = sim::FaultKind::outside_period;
    outside.object_type = "Voucher";
    outside.nth = static_cast<int>(acme_voucher_requests) + 3;
    tally.add_fault(outside);
    const std::size_t before = received ? received->requests().size() : 0;
    auto second = sync(*settings, api, "Orvane test", log, {}, clock);
    EXPECT_EQ(second.status, RunStatus::partial);
    EXPECT_EQ(server->live(BETA), testing::sorted(expected.committed[BETA])) << "Beta keeps its rows of the last run";
    EXPECT_EQ(server->live(ACME), testing::sorted(expected.committed[ACME]));
    reports = server->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, "partial");
    EXPECT_EQ(reports[1].message, "kept from the last run: " + BETA);
    bool noted = false;
    for (auto& l : second.lines) noted = noted || l.rfind(BETA + ": NOT EXPORTED (SyncError: Tally returned vouchers outside ", 0) == 0;
    EXPECT_TRUE(noted);
    if (received) {
        EXPECT_EQ(collapse_rows(kinds_from(before)), (std::vector<std::string>{"start", "begin", "rows...", "commit",
                                                                               "begin", "rows...", "keep", "finish",
                                                                               "report"}));
        ASSERT_EQ(received->keeps().size(), 1u);
        auto keep = received->keeps()[0];
        EXPECT_EQ(keep.company, BETA);
        EXPECT_EQ(keep.vouchers, static_cast<std::int64_t>(expected.committed[BETA]["vouchers"].size()));
        EXPECT_GT(keep.set_aside.at("ledgers"), 0u) << "the masters were sent before the failure";
        EXPECT_GT(keep.set_aside.at("vouchers"), 0u) << "so were the first two chunks of vouchers";
        EXPECT_EQ(keep.set_aside.count("companies"), 0u);
    }

    // 3. Only Acme: the loaded companies are asked for (unnumbered) and Beta is kept.
    tally.clear_faults();
    const std::size_t before_third = received ? received->requests().size() : 0;
    auto third = sync(*settings, api, "Orvane test", log, {ACME}, clock);
    EXPECT_EQ(third.status, RunStatus::ok);
    EXPECT_EQ(server->live_companies(), (std::vector<std::string>{ACME, BETA}));
    EXPECT_EQ(server->live(BETA), testing::sorted(expected.committed[BETA]));
    bool kept_line = false;
    for (auto& l : third.lines) kept_line = kept_line || l.rfind(BETA + ": not in this run, kept its ", 0) == 0;
    EXPECT_TRUE(kept_line);
    if (!received) return;
    EXPECT_EQ(collapse_rows(kinds_from(before_third)),
              (std::vector<std::string>{"start", "begin", "rows...", "commit", "loaded", "keep", "finish", "report"}));
    auto requests = received->requests();
    auto start = nlohmann::json::parse(requests[before_third].body);
    EXPECT_EQ(start["companies"], nlohmann::json::array({ACME})) << "the session announces the companies of the run";
    std::vector<std::string> tail_numbers;
    for (std::size_t i = requests.size() - 4; i < requests.size(); ++i)
        tail_numbers.push_back(requests[i].header("X-Sync-Seq").value_or(""));
    auto commit_number = std::stoll(*requests[requests.size() - 5].header("X-Sync-Seq"));
    EXPECT_EQ(tail_numbers, (std::vector<std::string>{"", std::to_string(commit_number + 1),
                                                      std::to_string(commit_number + 2),
                                                      std::to_string(commit_number + 3)}));
    EXPECT_EQ(received->keeps().back().company, BETA);
    EXPECT_TRUE(received->keeps().back().set_aside.empty());
}

// Cases that need a fault switch run against the stand-in only.
TEST_P(SyncTest, AFailedRunIsAbortedAndItsErrorPassedOn) {
    struct Case {
        const char* name;
        std::vector<std::string> companies;
        std::vector<Fault> faults;
        std::string kind;     // the error's kind as it reaches the caller
        std::string aborted;  // the start of the abort message; empty: no abort request at all
    };
    const std::vector<Case> cases = {
        {"no company configured", {}, {}, "SyncError", ""},
        {"every company kept", {"Ghost Company"}, {}, "SyncError",
         "SyncError: no company could be exported; nothing swapped in"},
        {"commit refused", {ACME}, {Fault::with_status("commit", 1, 409)}, "UploadRejected",
         "UploadRejected: HTTP 409: injected fault 409"},
        {"server gone during rows", {ACME}, {Fault::with_status("rows", 3, 503, 8)}, "UploadError",
         "UploadError: POST sync/"},
        {"start refused", {ACME}, {Fault::with_status("start", 1, 401)}, "UploadRejected",
         "UploadRejected: HTTP 401: injected fault 401"},
    };
    for (auto& c : cases) {
        if (!c.faults.empty() && !received) continue;
        SCOPED_TRACE(c.name);
        auto s = testing::UploadTarget::start(GetParam(), ACCOUNT);
        for (auto& f : c.faults) s->stand_in()->add_fault(f);
        testing::FakeClock fake(DateTime{Date{2025, 3, 31}, 18, 0, 0});
        Api a(s->url(), s->token(), log, REQUEST_TIMEOUT, fake);
        SettingsValues v;
        v.tally_url = tally.url();
        v.companies = c.companies;
        auto st = settings::make(v);
        try {
            sync(st, a, "Orvane test", log, {}, fake);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.kind) << e.what();
        }
        auto aborts = s->aborts();
        EXPECT_TRUE(s->reports().empty());
        if (c.aborted.empty()) {
            EXPECT_TRUE(aborts.empty());
            if (s->stand_in()) {
                EXPECT_TRUE(s->stand_in()->endpoints().empty()) << "nothing was sent";
            }
            continue;
        }
        // The stand-in records a refused or unreachable abort as a request only.
        if (s->stand_in()) {
            auto kinds = s->stand_in()->endpoints();
            ASSERT_FALSE(kinds.empty());
            EXPECT_EQ(kinds.back(), "abort");
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "finish"), 0);
            auto body = nlohmann::json::parse(s->stand_in()->requests().back().body);
            EXPECT_EQ(body["message"].get<std::string>().rfind(c.aborted, 0), 0u) << body["message"];
        } else {
            ASSERT_EQ(aborts.size(), 1u);
            EXPECT_EQ(aborts[0].message.rfind(c.aborted, 0), 0u) << aborts[0].message;
        }
    }
}

// A caller's sink around the session's upload sink (the app's progress and stop tests) sees
// every call of the run, and a failed run is aborted through it.
TEST_P(SyncTest, ARunThroughAWrapperPassesEveryCallOnAndIsAbortedThroughIt) {
    SyncSession session(*settings, api, "Orvane test", log, {ACME}, clock);
    testing::RecordingSink through(&session.upload());
    SyncResult result = session.run(&through);
    EXPECT_EQ(result.status, RunStatus::ok);
    EXPECT_TRUE(result.kept.empty());
    EXPECT_EQ(through.calls.front().op, "begin");
    EXPECT_EQ(through.calls.back().op, "finish");
    EXPECT_TRUE(server->reports().empty()) << "the wrapper passed the run on; the report is the caller's next step";
    if (received) {
        EXPECT_EQ(collapse_rows(received->endpoints()),
                  (std::vector<std::string>{"start", "begin", "rows...", "commit", "loaded", "finish"}));
    }
    session.report(result);
    ASSERT_EQ(server->reports().size(), 1u);
    EXPECT_EQ(server->reports()[0].status, "ok");

    SettingsValues v;
    v.tally_url = tally.url();
    v.companies = std::vector<std::string>{"Ghost Company"};
    const Settings ghost = settings::make(v);
    SyncSession failing(ghost, api, "Orvane test", log, {}, clock);
    testing::RecordingSink watched(&failing.upload());
    EXPECT_THROW(failing.run(&watched), NothingExported);
    ASSERT_FALSE(watched.calls.empty());
    EXPECT_EQ(watched.calls.back().op, "abort");
    EXPECT_EQ(watched.calls.back().name, "SyncError: no company could be exported; nothing swapped in");
    auto aborts = server->aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].message, "SyncError: no company could be exported; nothing swapped in");
}

}  // namespace
}  // namespace orvane
