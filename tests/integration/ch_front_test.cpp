// The ClickHouse HTTP front: the loaders' tests rely on it answering as a ClickHouse server
// does, so its own behaviour is pinned here against the real engine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ch_front.h"

namespace {

using orvane::testing::ChAnswer;
using orvane::testing::ChFront;
using orvane::testing::ChFrontOptions;
using orvane::testing::url_encode;

std::map<std::string, std::string> creds(const ChFront& f) {
    return {{"X-ClickHouse-User", f.options().user}, {"X-ClickHouse-Key", f.options().password}};
}

ChAnswer run(ChFront& f, const std::string& sql, const std::string& database = "default") {
    return f.post("/?database=" + url_encode(database), sql, creds(f));
}

ChAnswer insert(ChFront& f, const std::string& statement, const std::string& body,
                const std::string& database = "default") {
    return f.post("/?database=" + url_encode(database) + "&query=" + url_encode(statement), body, creds(f));
}

class ChFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run(front, "CREATE TABLE t (a Int64, s String, d DateTime) ENGINE = MergeTree ORDER BY a").status, 200);
    }
    ChFront front;
};

TEST_F(ChFrontTest, AnswersStatementsAsAClickHouseServer) {
    struct Case {
        const char* name;
        std::string sql;
        int status;
        std::string body;  // exact for 200, a part of the body otherwise
    };
    const std::vector<Case> cases = {
        {"select answers TabSeparated", "SELECT 1, 'x\\ty'", 200, "1\tx\\ty\n"},
        {"one trailing semicolon is allowed", "SELECT 2;", 200, "2\n"},
        {"several statements are refused", "SELECT 1; SELECT 2", 400, "Multi-statements are not allowed"},
        {"an empty query is refused", " \n", 400, "Code: 62. DB::Exception: Empty query. (SYNTAX_ERROR)"},
        {"an unknown table", "SELECT * FROM missing", 404, "(UNKNOWN_TABLE)"},
        {"a syntax error", "SELEC 1", 400, "Code: 62. DB::Exception: Syntax error"},
        {"introspection is off as on a server", "SELECT addressToLine(toUInt64(0))", 0, "(FUNCTION_NOT_ALLOWED)"},
        {"a bare expression is not a query", "1 + 1", 400, "(SYNTAX_ERROR)"},
    };
    for (const auto& c : cases) {
        ChAnswer a = run(front, c.sql);
        if (c.status != 0) {
            EXPECT_EQ(a.status, c.status) << c.name;
        }
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body) << c.name;
        } else {
            EXPECT_NE(a.body.find(c.body), std::string::npos) << c.name << ": " << a.body;
            EXPECT_EQ(a.body.rfind("Code: ", 0), 0u) << c.name << ": " << a.body;
        }
    }
}

TEST_F(ChFrontTest, InsertIsTheQueryFollowedByItsBody) {
    std::string rows = "{\"a\": 1, \"s\": \"semi; colon\", \"d\": \"2024-04-01 09:05:07\"}\n"
                       "{\"a\": 2, \"s\": \"line\\nbreak\", \"d\": \"2024-04-02 00:00:00\"}";
    EXPECT_EQ(insert(front, "INSERT INTO t (`a`, `s`, `d`) FORMAT JSONEachRow", rows).status, 200);
    EXPECT_EQ(run(front, "SELECT a, s, d FROM t ORDER BY a").body,
              "1\tsemi; colon\t2024-04-01 09:05:07\n2\tline\\nbreak\t2024-04-02 00:00:00\n");

    // The body is the data whatever its content type says (curl's default is a form type).
    auto form = creds(front);
    form["Content-Type"] = "application/x-www-form-urlencoded";
    EXPECT_EQ(front.post("/?query=" + url_encode("INSERT INTO t (`a`) FORMAT JSONEachRow"), "{\"a\": 9}", form).status, 200);
    EXPECT_EQ(run(front, "SELECT count() FROM t WHERE a = 9").body, "1\n");
    run(front, "DELETE FROM t WHERE a = 9");

    // An empty body inserts nothing and succeeds, as on a server.
    ChAnswer empty = insert(front, "INSERT INTO t (`a`) FORMAT JSONEachRow", "");
    EXPECT_EQ(empty.status, 200) << empty.body;
    // A server reads date-times strictly.
    ChAnswer loose = insert(front, "INSERT INTO t (`a`, `d`) FORMAT JSONEachRow", "{\"a\": 3, \"d\": \"Apr 1 2024\"}");
    EXPECT_EQ(loose.status, 400);
    EXPECT_NE(loose.body.find("(CANNOT_PARSE_DATETIME)"), std::string::npos) << loose.body;
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "2\n");
}

TEST_F(ChFrontTest, DatabaseParameterSetsTheCurrentDatabase) {
    ASSERT_EQ(run(front, "CREATE DATABASE other").status, 200);
    EXPECT_EQ(run(front, "SELECT currentDatabase()", "other").body, "other\n");
    EXPECT_EQ(run(front, "SELECT currentDatabase()").body, "default\n");
    ChAnswer missing = run(front, "SELECT 1", "nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("(UNKNOWN_DATABASE)"), std::string::npos) << missing.body;
}

TEST_F(ChFrontTest, ChecksTheCredentialsOfEveryRequest) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"right user and key", {{"X-ClickHouse-User", "default"}, {"X-ClickHouse-Key", "secret"}}, 200},
        {"wrong key", {{"X-ClickHouse-User", "default"}, {"X-ClickHouse-Key", "guess"}}, 403},
        {"wrong user", {{"X-ClickHouse-User", "root"}, {"X-ClickHouse-Key", "secret"}}, 403},
        {"no key", {{"X-ClickHouse-User", "default"}}, 403},
    };
    for (const auto& c : cases) {
        ChAnswer a = front.post("/?database=default", "SELECT 1", c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_NE(a.body.find("Code: 516."), std::string::npos) << c.name << ": " << a.body;
        }
    }
}

TEST_F(ChFrontTest, FaultSwitchesHitTheNthInsert) {
    front.set_faults({{"fail-insert", "2:503"}, {"drop-insert", "3"}});
    const std::string statement = "INSERT INTO t (`a`) FORMAT JSONEachRow";
    EXPECT_EQ(insert(front, statement, "{\"a\": 1}").status, 200);
    ChAnswer busy = insert(front, statement, "{\"a\": 2}");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body.rfind("Code: 202. DB::Exception: ", 0), 0u) << busy.body;
    EXPECT_EQ(insert(front, statement, "{\"a\": 3}").status, 0) << "the third insert gets no answer";
    EXPECT_EQ(insert(front, statement, "{\"a\": 4}").status, 200);
    // Statements other than inserts do not count and are never hit.
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM (SELECT a FROM t ORDER BY a)").body, "[1,4]\n");
    EXPECT_EQ(front.stat("inserts"), 4);

    front.set_faults({{"fail-insert", "1:500"}});
    EXPECT_EQ(insert(front, statement, "{\"a\": 5}").status, 500);
    front.set_faults({{"refuse", "1"}});
    EXPECT_EQ(run(front, "SELECT 1").status, 0);
    front.set_faults({});
    EXPECT_EQ(run(front, "SELECT 1").status, 200);
}

// A statement named by its text: from the N-th statement holding the text on, every one is
// refused unexecuted, inserts too; an insert's data is not looked at.
TEST_F(ChFrontTest, FaultSwitchHitsStatementsByTheirText) {
    front.set_faults({{"fail-text", "2:INTO t "}});
    const std::string statement = "INSERT INTO t (`a`) FORMAT JSONEachRow";
    EXPECT_EQ(insert(front, statement, "{\"a\": 1}").status, 200);
    EXPECT_EQ(insert(front, statement, "{\"a\": 2}").status, 500);
    EXPECT_EQ(run(front, "INSERT INTO t (a) VALUES (3)").status, 500);
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM t").body, "[1]\n") << "nothing refused was executed";

    front.set_faults({{"fail-text", "1:DROP TABLE"}});
    EXPECT_EQ(insert(front, "INSERT INTO t (`s`) FORMAT JSONEachRow", "{\"s\": \"DROP TABLE\"}").status, 200);
    EXPECT_EQ(run(front, "DROP TABLE t").status, 500);
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "2\n");
}

// The N-th statement holding a text, and only that one: refused unexecuted, run with its
// answer lost, or held unrun until the switches change.
TEST_F(ChFrontTest, FaultSwitchesHitTheNthStatementHoldingAText) {
    front.set_faults({{"fail-nth", "2:INTO t "}, {"lose-text", "3:INTO t "}});
    for (int a = 1; a <= 4; ++a) {
        int status = run(front, "INSERT INTO t (a) VALUES (" + std::to_string(a) + ")").status;
        EXPECT_EQ(status, a == 2 ? 500 : a == 3 ? 0 : 200) << a;
    }
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM (SELECT a FROM t ORDER BY a)").body, "[1,3,4]\n")
        << "the lost one ran, the refused one did not";

    front.set_faults({{"stall-text", "1:DROP TABLE t"}});
    ChAnswer held;
    std::thread client([&] { held = run(front, "DROP TABLE t"); });
    while (front.stat("stalled") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    front.set_faults({});
    client.join();
    EXPECT_EQ(held.status, 503);
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "3\n") << "a held statement is never run";
}

TEST(ChFront, OneFrontPerDataFolder) {
    ChFront first;
    ChFrontOptions options;
    EXPECT_THROW(ChFront(options, first.data()), std::runtime_error);
    // The data stays when the front stops and is there for the next one.
    ASSERT_EQ(run(first, "CREATE TABLE kept (a Int64) ENGINE = MergeTree ORDER BY a").status, 200);
    ASSERT_EQ(insert(first, "INSERT INTO kept FORMAT JSONEachRow", "{\"a\": 7}").status, 200);
    first.stop();
    ChFront second(options, first.data());
    EXPECT_EQ(second.query("SELECT a FROM kept"), "7\n");
}

}  // namespace
