// The upload test server itself: it must refuse what a real server would refuse, or the
// client's tests against it prove nothing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "orvane/json/writer.h"
#include "orvane/sinks/upload/batch.h"
#include "upload_server.h"
#include "support/upload_body.h"

namespace {

using upload_server::Fault;
using upload_server::Server;

// Drives the upload test server over real HTTP with a plain httplib client and checks which
// requests it takes, which it refuses and with what status and text. The fixture gives each test a
// server of its own with one account, and Client builds the paths, headers and session numbers by
// hand so that a test can also get them wrong. A full run goes start, company/begin, rows,
// company/commit or company/keep, finish, report; start goes out without a number, the later posts
// with one. What the server took is then read back through its own record of requests, live rows,
// keeps and reports.
constexpr const char* TOKEN = "tok-1";
// A version 4 UUID: the third group begins with 4. Tests that need another session change the
// first digit, and the one that needs a bad id changes 4d2e to 1d2e.
constexpr const char* SESSION = "0b7e3f52-6a1c-4d2e-9f00-1234567890ab";

// Reads the server's port once, in the constructor, so the tests start the server before they
// build a client.
struct Client {
    explicit Client(const Server& server) : http("127.0.0.1", server.port()) {}
    httplib::Client http;
    // The number last sent, 0 before the first. post() and rows() raise it before they send, so it
    // moves on even when the request is refused or gets no answer; passing c.seq explicitly
    // repeats the last number.
    std::int64_t seq = 0;

    // The base of the other helpers. It leaves seq alone: the caller passes a number or none,
    // which is how tests send repeated, old and missing numbers. For a GET the body and content
    // type are dropped.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body,
                         std::optional<std::string> token = TOKEN, std::optional<std::int64_t> number = {},
                         const std::string& type = "application/json", httplib::Headers extra = {}) {
        httplib::Headers h = extra;
        // An empty token still gives a header, "Bearer " with nothing after it; only nullopt
        // leaves the header out. The pairing test depends on that difference.
        if (token) h.emplace("Authorization", "Bearer " + *token);
        if (number) h.emplace("X-Sync-Seq", std::to_string(*number));
        auto full = "/api/v1/" + path;
        if (method == "GET") return http.Get(full.c_str(), h);
        return http.Post(full.c_str(), h, body, type.c_str());
    }
    // The next numbered request of the session.
    httplib::Result post(const std::string& what, const std::string& body) {
        return send("POST", std::string("sync/") + SESSION + "/" + what, body, TOKEN, ++seq);
    }
    // Sends the bytes as given, so a test can pass a batch that is well compressed but wrong
    // inside. With a number the request is a repeat and seq stays; without one, ++seq runs, since
    // only the chosen branch of the conditional is evaluated.
    httplib::Result rows(const std::string& table, const std::string& gz, std::optional<std::int64_t> number = {}) {
        return send("POST", std::string("sync/") + SESSION + "/rows?table=" + table, gz, TOKEN,
                    number ? number : std::optional<std::int64_t>(++seq), "application/x-ndjson",
                    {{"Content-Encoding", "gzip"}});
    }
    // Splices both arguments into the JSON as they are, so companies must already be the text of
    // an array. The members stay in the order session, companies, client, because the server
    // refuses another order.
    httplib::Result start(const std::string& session = SESSION, const std::string& companies = R"(["Acme"])") {
        return send("POST", "sync/start",
                    R"({"session": ")" + session + R"(", "companies": )" + companies + R"(, "client": "test"})");
    }
};

// Turns each bad outcome into readable text for the failure message. A body that is JSON but not
// an object ends in the catch too, since value() throws on it; an object without "error" gives "".
std::string error_of(const httplib::Result& r) {
    if (!r) return "(no answer)";
    try {
        return nlohmann::json::parse(r->body).value("error", "");
    } catch (...) {
        return "(not JSON: " + r->body + ")";
    }
}

// A valid row: the values follow the column order of the groups table, company first and alter_id
// last, as spelled out in the JSON of BatchesAreCheckedAgainstTheCatalogue. The guid comes from
// the name, "g-Cash" for Cash.
orvane::Row group(const std::string& company, const std::string& name) {
    return orvane::Row{company, name, std::string("Primary"), std::string("Primary"), std::string("Assets"),
                       std::int64_t{0}, std::int64_t{1}, orvane::Decimal::from_int(150, 2),
                       orvane::Decimal::from_int(-25, 2), std::string("g-") + name, std::int64_t{7}};
}

// gtest builds a new fixture for each test, so sessions, live rows and faults of one test can't
// reach the next.
class UploadServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.add_account("acme-books", TOKEN);
        server.start();
    }
    Server server;
};

TEST_F(UploadServerTest, BearerTokensAndPairing) {
    Client c(server);
    // The body lacks session, companies and client, yet the answer must be 401: the token is
    // judged before the body.
    auto none = c.send("POST", "sync/start", "{}", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    auto wrong = c.send("POST", "sync/start", "{}", std::string("nope"));
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(error_of(wrong), "this device token is not accepted; pair this PC again");

    server.add_pairing_code("123-456", "acme-books");
    // This refusal must not use up the code, for the next request exchanges the same one.
    auto no_header = c.send("POST", "pair", R"({"code": "123-456", "device": "PC"})", std::nullopt);
    EXPECT_EQ(no_header->status, 401) << "the Authorization header goes out even with an empty token";
    auto paired = c.send("POST", "pair", R"({"code": "123-456", "device": "PC"})", std::string(""));
    ASSERT_EQ(paired->status, 200) << paired->body;
    auto answer = nlohmann::json::parse(paired->body);
    EXPECT_EQ(answer["friend"], "acme-books");
    auto token = answer["token"].get<std::string>();
    EXPECT_EQ(c.send("POST", "pair", R"({"code": "123-456", "device": "PC"})", std::string(""))->status, 404)
        << "a code is exchanged once";
    // One device after three attempts: neither the refused request nor the second exchange is
    // recorded.
    EXPECT_EQ(server.paired_devices(), std::vector<std::string>{"PC"});
    // The new token opens a session.
    auto start = c.send("POST", "sync/start",
                        R"({"session": ")" + std::string(SESSION) + R"(", "companies": ["Acme"], "client": "t"})",
                        token);
    EXPECT_EQ(start->status, 200) << start->body;
}

// The account holds one session open. The same start again is answered 200, another id gets 409,
// and only closing the first session lets the other in.
TEST_F(UploadServerTest, OneOpenSessionPerAccountAndStartRetries) {
    Client c(server);
    ASSERT_EQ(c.start()->status, 200);
    auto again = c.start();
    EXPECT_EQ(again->status, 200) << "the same start is a retry";
    auto other = c.start("1b7e3f52-6a1c-4d2e-9f00-1234567890ab");
    EXPECT_EQ(other->status, 409);
    // 400 and not 409, although a session is open: the form of the id is checked before the clash
    // with the open session.
    auto not_v4 = c.start("1b7e3f52-6a1c-1d2e-9f00-1234567890ab");
    EXPECT_EQ(not_v4->status, 400);
    // The same values as the accepted start, with companies ahead of session. The server looks at
    // the order of the members, not just at their presence.
    auto out_of_order = c.send("POST", "sync/start",
                               R"({"companies": ["Acme"], "session": ")" + std::string(SESSION) + R"(", "client": "t"})");
    EXPECT_EQ(out_of_order->status, 400);
    // Carries number 1, since the starts before it were sent without numbers.
    EXPECT_EQ(c.post("abort", R"({"message": "stop"})")->status, 200);
    EXPECT_EQ(c.start("1b7e3f52-6a1c-4d2e-9f00-1234567890ab")->status, 200) << "the abort closed the first session";
}

// company/begin takes number 1 and the batch number 2. Repeating 2 with the same bytes returns the
// stored answer; 2 with other bytes, or 1 again, is a conflict.
TEST_F(UploadServerTest, RepeatedSequenceNumberIsAnsweredFromMemory) {
    Client c(server);
    ASSERT_EQ(c.start()->status, 200);
    ASSERT_EQ(c.post("company/begin", R"({"company": "Acme"})")->status, 200);
    auto gz = orvane::testing::gzip_rows("groups", {group("Acme", "Cash"), group("Acme", "Bank")});
    auto first = c.rows("groups", gz);
    ASSERT_EQ(first->status, 200) << first->body;
    auto second = c.rows("groups", gz, c.seq);
    ASSERT_EQ(second->status, 200);
    EXPECT_EQ(second->body, first->body);
    // Still 2 and not 4: the repeat was answered without counting its rows again.
    EXPECT_EQ(server.rows_received(), 2u);
    EXPECT_TRUE(server.requests().back().repeated);

    auto other = c.rows("groups", orvane::testing::gzip_rows("groups", {group("Acme", "Stock")}), c.seq);
    EXPECT_EQ(other->status, 409) << "the same number for another request";
    auto older = c.rows("groups", gz, 1);
    EXPECT_EQ(older->status, 409);
    // Sent through send() without a number, so the header is absent. The error names the header
    // and not the body, which lacks company and rows as well.
    auto missing = c.send("POST", std::string("sync/") + SESSION + "/company/commit", "{}");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(error_of(missing), "X-Sync-Seq is missing");

    // Counts compared with what is held: 2 groups.
    auto wrong = c.post("company/commit", R"({"company": "Acme", "rows": {"groups": 3}})");
    // A refused commit leaves the company open with its rows held. The next commit, with the next
    // number and the right count, succeeds.
    EXPECT_EQ(wrong->status, 409);
    EXPECT_EQ(error_of(wrong), "row counts differ for groups: 3 sent, 2 received");
    auto right = c.post("company/commit", R"({"company": "Acme", "rows": {"groups": 2}})");
    EXPECT_EQ(right->status, 200) << right->body;
}

TEST_F(UploadServerTest, BatchesAreCheckedAgainstTheCatalogue) {
    Client c(server);
    ASSERT_EQ(c.start()->status, 200);
    ASSERT_EQ(c.post("company/begin", R"({"company": "Acme"})")->status, 200);
    // One JSON line without a line feed at its end; the first case adds just that line feed and
    // must be refused.
    const std::string good = orvane::json_lines("groups", {group("Acme", "Cash")});
    struct Case {
        const char* name;
        std::string table;
        std::string plain;
        int status;
    };
    // Each case departs from a valid batch in one respect. SECRET sits in the five cases whose row
    // content is itself at fault, where an error text might be tempted to quote it.
    const Case cases[] = {
        {"line feed after the last row", "groups", good + "\n", 400},
        {"members out of order", "groups",
         R"({"name": "SECRET", "company": "Acme", "parent": "", "primary_group": "", "nature": "", "is_revenue": 0, "affects_gross_profit": 0, "opening_balance": 0.0, "closing_balance": 0.0, "guid": "", "alter_id": 1})",
         400},
        {"money written as an integer", "groups",
         R"({"company": "Acme", "name": "SECRET", "parent": "", "primary_group": "", "nature": "", "is_revenue": 0, "affects_gross_profit": 0, "opening_balance": 0, "closing_balance": 0.0, "guid": "", "alter_id": 1})",
         400},
        {"flag of 2", "groups",
         R"({"company": "Acme", "name": "SECRET", "parent": "", "primary_group": "", "nature": "", "is_revenue": 2, "affects_gross_profit": 0, "opening_balance": 0.0, "closing_balance": 0.0, "guid": "", "alter_id": 1})",
         400},
        {"another company", "groups", orvane::json_lines("groups", {group("SECRET", "Cash")}), 400},
        {"not JSON", "groups", "SECRET", 400},
        {"unknown table", "salary_ledgers", good, 400},
        {"rows of another table", "ledgers", good, 400},
    };
    for (auto& k : cases) {
        // Compresses the text as it stands, so the fault lies in the content and not in the gzip.
        // Each refused batch still takes a number: begin is 1, the eight cases are 2 to 9 and the
        // plain batch below is 10.
        auto r = c.rows(k.table, orvane::gzip(k.plain));
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << k.name << ": row data in the error";
    }
    auto plain = c.send("POST", std::string("sync/") + SESSION + "/rows?table=groups", good, TOKEN, ++c.seq,
                        "application/x-ndjson");
    EXPECT_EQ(plain->status, 415) << "a batch without Content-Encoding gzip";
    // A refused batch counts for nothing, not even the valid row that some of them hold.
    EXPECT_EQ(server.rows_received(), 0u);
}

TEST_F(UploadServerTest, FullReloadKeepsTheCompaniesItIsTold) {
    // The last run left Acme, Beta and Gone live; this one commits Acme anew and keeps Beta.
    server.set_live("acme-books", "Acme", {{"groups", {"old acme"}}});
    // The live rows are plain strings that the server hands back unchanged, so they need not be
    // JSON. The three vouchers give the count that the keep must answer.
    server.set_live("acme-books", "Beta", {{"groups", {"old beta"}}, {"vouchers", {"v1", "v2", "v3"}}});
    server.set_live("acme-books", "Gone", {{"groups", {"old gone"}}});
    Client c(server);
    // Announces Acme and Beta but not Gone. This list decides what finish waits for and what it
    // drops.
    ASSERT_EQ(c.start(SESSION, R"(["Acme", "Beta"])")->status, 200);
    ASSERT_EQ(c.post("company/begin", R"({"company": "Acme"})")->status, 200);
    ASSERT_EQ(c.rows("groups", orvane::testing::gzip_rows("groups", {group("Acme", "Cash")}))->status, 200);
    // A table that was never sent may be named with 0, as that agrees with holding no rows of it.
    ASSERT_EQ(c.post("company/commit", R"({"company": "Acme", "rows": {"groups": 1, "ledgers": 0}})")->status, 200);
    EXPECT_EQ(c.post("finish", "{}")->status, 409) << "Beta was announced and is still outstanding";
    ASSERT_EQ(c.post("company/begin", R"({"company": "Beta"})")->status, 200);
    // These two rows must not reach the live data: the keep below sets them aside in favour of
    // Beta's old ones.
    ASSERT_EQ(c.rows("groups", orvane::testing::gzip_rows("groups", {group("Beta", "Cash"), group("Beta", "Bank")}))->status,
              200);
    auto kept = c.post("company/keep", R"({"company": "Beta"})");
    ASSERT_EQ(kept->status, 200);
    EXPECT_EQ(nlohmann::json::parse(kept->body)["vouchers"], 3);
    EXPECT_EQ(server.live_rows("acme-books", "Acme", "groups"), std::vector<std::string>{"old acme"})
        << "nothing is live before finish";
    EXPECT_EQ(c.post("report", R"({"status": "ok", "checks": "", "message": ""})")->status, 409)
        << "report comes after finish";
    // The same request that got 409 before now passes, because Acme is committed and Beta kept.
    // The session stays open after it for the report.
    ASSERT_EQ(c.post("finish", "{}")->status, 200);
    ASSERT_EQ(c.post("report", R"({"status": "partial", "checks": "a\nb", "message": "kept from the last run: Beta"})")
                  ->status,
              200);

    // Gone was not announced, so finishing removed it from the live data.
    EXPECT_EQ(server.live_companies("acme-books"), (std::vector<std::string>{"Acme", "Beta"}));
    EXPECT_EQ(server.live_rows("acme-books", "Acme", "groups"),
              std::vector<std::string>{orvane::json_lines("groups", {group("Acme", "Cash")})});
    EXPECT_EQ(server.live_rows("acme-books", "Beta", "groups"), std::vector<std::string>{"old beta"});
    ASSERT_EQ(server.keeps().size(), 1u);
    // Beta's two rows of this run, counted by table when the keep discarded them.
    EXPECT_EQ(server.keeps()[0].set_aside.at("groups"), 2u);
    ASSERT_EQ(server.reports().size(), 1u);
    EXPECT_EQ(server.reports()[0].checks, "a\nb");
    EXPECT_EQ(c.post("company/begin", R"({"company": "Acme"})")->status, 409) << "the session is closed";
}

// Faults are counted by kind of request, and a faulted request counts too: of three starts only
// the second gets 503, whatever is sent in between.
TEST_F(UploadServerTest, FaultsHitTheNthRequestOfAKind) {
    server.add_fault(Fault::with_status("start", 2, 503));
    server.add_fault(Fault::dropped("begin", 1));
    server.add_fault(Fault::blank_answer("begin", 2));
    server.add_fault(Fault::with_status("loaded", 1, 500));
    server.add_fault(Fault::odd_answer("loaded", 2, "<html>"));
    Client c(server);
    EXPECT_EQ(c.start()->status, 200);
    EXPECT_EQ(c.start()->status, 503);
    EXPECT_EQ(c.start()->status, 200);
    auto dropped = c.post("company/begin", R"({"company": "Acme"})");
    EXPECT_FALSE(dropped) << "no answer at all";
    // Repeats begin with number 1 as a client's retry would; post() would have moved on to 2. It
    // is the second begin, so the blank answer meets it.
    auto blank = c.send("POST", std::string("sync/") + SESSION + "/company/begin", R"({"company": "Acme"})", TOKEN,
                        c.seq);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 200);
    EXPECT_EQ(blank->body, "");
    auto loaded = std::string("sync/") + SESSION + "/loaded";
    EXPECT_EQ(c.send("GET", loaded, "")->status, 500);
    EXPECT_EQ(c.send("GET", loaded, "")->body, "<html>");
    EXPECT_EQ(c.send("GET", loaded, "")->body, R"({"companies":[]})");
    // Eight entries for eight requests: the dropped one and those with a false answer are recorded
    // like the others.
    EXPECT_EQ(server.endpoints(), (std::vector<std::string>{"start", "start", "start", "begin", "begin", "loaded",
                                                            "loaded", "loaded"}));
}

TEST_F(UploadServerTest, MessageAndDeviceLimitsCountCharacters) {
    // The rupee sign takes three bytes in UTF-8, so this is 100 characters in 300 bytes. A limit
    // counted in bytes would refuse it.
    const std::string rupees_100 = [] { std::string s; for (int i = 0; i < 100; ++i) s += "\u20b9"; return s; }();
    const std::string rupees_1000 = [] { std::string s; for (int i = 0; i < 1000; ++i) s += "\u20b9"; return s; }();
    struct Case {
        const char* name;
        std::string endpoint;  // "pair", "report" or "abort"
        std::string text;      // the device name or message
        int status;
    };
    // Each limit is met exactly with wide characters and passed by one with ASCII: 1000 signs are
    // 3000 bytes and allowed, 1001 letters are 1001 bytes and refused.
    const std::vector<Case> cases = {
        {"device of 100 rupee signs", "pair", rupees_100, 200},
        {"device of 101 characters", "pair", std::string(101, 'h'), 400},
        {"report message of 1000 rupee signs", "report", rupees_1000, 200},
        {"report message of 1001 characters", "report", std::string(1001, 'm'), 400},
        {"abort message of 1000 rupee signs", "abort", rupees_1000, 200},
        {"abort message of 1001 characters", "abort", std::string(1001, 'm'), 400},
    };
    for (auto& k : cases) {
        // A fresh server for each case, since a pairing code works once and an account has one
        // open session. The fixture's own server is not used here.
        Server s;
        s.add_account("acme-books", TOKEN);
        s.add_pairing_code("123-456", "acme-books");
        s.start();
        Client c(s);
        int status = 0;
        if (k.endpoint == "pair") {
            status = c.send("POST", "pair", R"({"code": "123-456", "device": ")" + k.text + R"("})", std::string(""))
                         ->status;
        } else {
            // An abort needs only an open session. A report is taken after finish, and finish
            // needs Acme committed, so that path runs through all three first.
            ASSERT_EQ(c.start()->status, 200) << k.name;
            if (k.endpoint == "report") {
                ASSERT_EQ(c.post("company/begin", R"({"company": "Acme"})")->status, 200) << k.name;
                // An empty rows object is right for a company that was sent no batch.
                ASSERT_EQ(c.post("company/commit", R"({"company": "Acme", "rows": {}})")->status, 200) << k.name;
                ASSERT_EQ(c.post("finish", "{}")->status, 200) << k.name;
                status = c.post("report", R"({"status": "ok", "checks": "", "message": ")" + k.text + R"("})")->status;
            } else {
                status = c.post("abort", R"({"message": ")" + k.text + R"("})")->status;
            }
        }
        EXPECT_EQ(status, k.status) << k.name;
    }
}

}  // namespace
