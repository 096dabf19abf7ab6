// The ClickHouse HTTP front: the loaders' tests rely on it answering as a ClickHouse server
// does, so its own behaviour is pinned here against the real engine.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <bzlib.h>
#include <httplib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ch_front.h"

namespace {

using orvane::testing::ChAnswer;
using orvane::testing::ChFront;
using orvane::testing::ChFrontOptions;
using orvane::testing::url_encode;

// Takes the user and key from the front's own options, so requests built with it stay valid if
// those options change. Tests that probe the login itself spell the headers out instead.
std::map<std::string, std::string> creds(const ChFront& f) {
    return {{"X-ClickHouse-User", f.options().user}, {"X-ClickHouse-Key", f.options().password}};
}

// Sends the statement as the POST body and names the database in the URL on each call, so a USE
// made elsewhere cannot change where it runs.
ChAnswer run(ChFront& f, const std::string& sql, const std::string& database = "default") {
    return f.post("/?database=" + url_encode(database), sql, creds(f));
}

// Puts the statement in the query parameter and the rows in the body, so the two must be joined by
// the front. Fault switches that match text look at the statement, not at the rows.
ChAnswer insert(ChFront& f, const std::string& statement, const std::string& body,
                const std::string& database = "default") {
    return f.post("/?database=" + url_encode(database) + "&query=" + url_encode(statement), body, creds(f));
}

// GoogleTest builds a new fixture object for each test, so each one gets its own front and an
// empty table t; rows, settings and faults do not carry over between tests.
class ChFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to report
        // errors that only mean t is missing.
        ASSERT_EQ(run(front, "CREATE TABLE t (a Int64, s String, d DateTime) ENGINE = MergeTree ORDER BY a").status, 200);
    }
    ChFront front;
};

TEST_F(ChFrontTest, AnswersStatementsAsAClickHouseServer) {
    struct Case {
        const char* name;
        std::string sql;
        // 0 means the status is not compared, only the body.
        int status;
        std::string body;  // exact for 200, a part of the body otherwise
    };
    // The first case goes through two layers of escapes: C++ hands over 'x\ty', the engine reads
    // \t as a tab, and TabSeparated writes that tab back as a backslash and a t. The bare tab in
    // the expected body is the column separator.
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
            // Only a part is looked for, because error texts carry details of the engine around
            // it.
            EXPECT_NE(a.body.find(c.body), std::string::npos) << c.name << ": " << a.body;
            // rfind with position 0 can match only at the start, so this asks that the body begins
            // with "Code: " and not merely contains it.
            EXPECT_EQ(a.body.rfind("Code: ", 0), 0u) << c.name << ": " << a.body;
        }
    }
}

TEST_F(ChFrontTest, InsertIsTheQueryFollowedByItsBody) {
    // The semicolon inside a value must not count as a second statement, and the last row has no
    // newline after it. The \n in the second row is a JSON escape: it is stored as a real line
    // break and comes back escaped in TabSeparated.
    std::string rows = "{\"a\": 1, \"s\": \"semi; colon\", \"d\": \"2024-04-01 09:05:07\"}\n"
                       "{\"a\": 2, \"s\": \"line\\nbreak\", \"d\": \"2024-04-02 00:00:00\"}";
    EXPECT_EQ(insert(front, "INSERT INTO t (`a`, `s`, `d`) FORMAT JSONEachRow", rows).status, 200);
    EXPECT_EQ(run(front, "SELECT a, s, d FROM t ORDER BY a").body,
              "1\tsemi; colon\t2024-04-01 09:05:07\n2\tline\\nbreak\t2024-04-02 00:00:00\n");

    // The body is the data whatever its content type says (curl's default is a form type).
    auto form = creds(front);
    form["Content-Type"] = "application/x-www-form-urlencoded";
    // No database parameter is sent here, so this also needs t to be found in the default
    // database.
    EXPECT_EQ(front.post("/?query=" + url_encode("INSERT INTO t (`a`) FORMAT JSONEachRow"), "{\"a\": 9}", form).status, 200);
    EXPECT_EQ(run(front, "SELECT count() FROM t WHERE a = 9").body, "1\n");
    // Takes the extra row out again, since the count at the end of the test expects just the first
    // two rows.
    run(front, "DELETE FROM t WHERE a = 9");

    // An empty body inserts nothing and succeeds, as on a server.
    ChAnswer empty = insert(front, "INSERT INTO t (`a`) FORMAT JSONEachRow", "");
    EXPECT_EQ(empty.status, 200) << empty.body;
    // A server reads date-times strictly.
    ChAnswer loose = insert(front, "INSERT INTO t (`a`, `d`) FORMAT JSONEachRow", "{\"a\": 3, \"d\": \"Apr 1 2024\"}");
    EXPECT_EQ(loose.status, 400);
    EXPECT_NE(loose.body.find("(CANNOT_PARSE_DATETIME)"), std::string::npos) << loose.body;
    // Still the two rows of the first insert: neither the empty body nor the refused date left
    // anything behind.
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "2\n");
}

TEST_F(ChFrontTest, DatabaseParameterSetsTheCurrentDatabase) {
    ASSERT_EQ(run(front, "CREATE DATABASE other").status, 200);
    // The database holds for its own request only: the next call names default and gets default
    // back.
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
    // The values are written out rather than taken from creds(), so the first case also ties the
    // front's default options to this user and key. A missing key is refused just as a wrong one
    // is.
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
    // The number before the colon is which insert to hit and the one after it the status to answer
    // with; drop-insert needs only the position. Both count the same run of inserts, so the
    // refused second insert still moves the count on and the drop falls on a = 3.
    front.set_faults({{"fail-insert", "2:503"}, {"drop-insert", "3"}});
    const std::string statement = "INSERT INTO t (`a`) FORMAT JSONEachRow";
    EXPECT_EQ(insert(front, statement, "{\"a\": 1}").status, 200);
    ChAnswer busy = insert(front, statement, "{\"a\": 2}");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body.rfind("Code: 202. DB::Exception: ", 0), 0u) << busy.body;
    // Status 0 is how the client side reports that no HTTP answer arrived at all, as opposed to an
    // error answer.
    EXPECT_EQ(insert(front, statement, "{\"a\": 3}").status, 0) << "the third insert gets no answer";
    EXPECT_EQ(insert(front, statement, "{\"a\": 4}").status, 200);
    // Statements other than inserts do not count and are never hit.
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM (SELECT a FROM t ORDER BY a)").body, "[1,4]\n");
    // The refused and the dropped insert are counted along with the two that were stored.
    EXPECT_EQ(front.stat("inserts"), 4);

    // Setting the switches starts the count afresh: four inserts have already gone by, yet
    // position 1 hits the next one. The new set also replaces the old one, which is why an empty
    // set below clears everything.
    front.set_faults({{"fail-insert", "1:500"}});
    EXPECT_EQ(insert(front, statement, "{\"a\": 5}").status, 500);
    front.set_faults({{"refuse", "1"}});
    // refuse is not tied to inserts: even a plain SELECT gets no answer while it is set.
    EXPECT_EQ(run(front, "SELECT 1").status, 0);
    front.set_faults({});
    EXPECT_EQ(run(front, "SELECT 1").status, 200);
}

// A statement named by its text: from the N-th statement holding the text on, every one is
// refused unexecuted, inserts too; an insert's data is not looked at.
TEST_F(ChFrontTest, FaultSwitchHitsStatementsByTheirText) {
    // The trailing space belongs to the text. Both ways of inserting below contain "INTO t ",
    // while the SELECT that checks the result does not and so is let through.
    front.set_faults({{"fail-text", "2:INTO t "}});
    const std::string statement = "INSERT INTO t (`a`) FORMAT JSONEachRow";
    EXPECT_EQ(insert(front, statement, "{\"a\": 1}").status, 200);
    EXPECT_EQ(insert(front, statement, "{\"a\": 2}").status, 500);
    // The third match is refused as well, which sets fail-text apart from fail-nth: the number is
    // where the refusals begin, not the single statement to hit.
    EXPECT_EQ(run(front, "INSERT INTO t (a) VALUES (3)").status, 500);
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM t").body, "[1]\n") << "nothing refused was executed";

    front.set_faults({{"fail-text", "1:DROP TABLE"}});
    // The text stands only in the row, so this neither fails nor uses up position 1; the DROP
    // after it is the first match.
    EXPECT_EQ(insert(front, "INSERT INTO t (`s`) FORMAT JSONEachRow", "{\"s\": \"DROP TABLE\"}").status, 200);
    EXPECT_EQ(run(front, "DROP TABLE t").status, 500);
    // One row from before the switch changed and one from the insert whose data held the text; the
    // count also shows that the table was not dropped.
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "2\n");
}

// The N-th statement holding a text, and only that one: refused unexecuted, run with its
// answer lost, or held unrun until the switches change.
TEST_F(ChFrontTest, FaultSwitchesHitTheNthStatementHoldingAText) {
    // Each switch keeps its place over all statements with the text, including one the other
    // switch has hit. The statement for a = 2 is refused but still counts for lose-text, so the
    // lost one is a = 3 and not a = 4.
    front.set_faults({{"fail-nth", "2:INTO t "}, {"lose-text", "3:INTO t "}});
    for (int a = 1; a <= 4; ++a) {
        int status = run(front, "INSERT INTO t (a) VALUES (" + std::to_string(a) + ")").status;
        // The expected status by value: 2 is refused with 500, 3 runs but its answer is lost and
        // reads as 0, and 1 and 4 pass with 200.
        EXPECT_EQ(status, a == 2 ? 500 : a == 3 ? 0 : 200) << a;
    }
    EXPECT_EQ(run(front, "SELECT groupArray(a) FROM (SELECT a FROM t ORDER BY a)").body, "[1,3,4]\n")
        << "the lost one ran, the refused one did not";

    front.set_faults({{"stall-text", "1:DROP TABLE t"}});
    // Written by the client thread and read here only after join(), so it needs no lock.
    ChAnswer held;
    // The request blocks while it is held, so it needs a thread of its own. The loop below waits
    // until the front reports it as stalled; clearing the switches earlier could let the DROP
    // arrive with no fault set, and it would run.
    std::thread client([&] { held = run(front, "DROP TABLE t"); });
    while (front.stat("stalled") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Changing the switches lets the held request go; without this, join() would wait on a request
    // that gets no answer.
    front.set_faults({});
    client.join();
    EXPECT_EQ(held.status, 503);
    EXPECT_EQ(run(front, "SELECT count() FROM t").body, "3\n") << "a held statement is never run";
}

TEST(ChFront, OneFrontPerDataFolder) {
    ChFront first;
    ChFrontOptions options;
    // The first front is still running on the folder, so a second one must fail in its constructor
    // instead of sharing the data.
    EXPECT_THROW(ChFront(options, first.data()), std::runtime_error);
    // The data stays when the front stops and is there for the next one.
    ASSERT_EQ(run(first, "CREATE TABLE kept (a Int64) ENGINE = MergeTree ORDER BY a").status, 200);
    ASSERT_EQ(insert(first, "INSERT INTO kept FORMAT JSONEachRow", "{\"a\": 7}").status, 200);
    // Stopping gives up the folder although the object lives on, and its data() path can still be
    // used to start the next front.
    first.stop();
    ChFront second(options, first.data());
    EXPECT_EQ(second.query("SELECT a FROM kept"), "7\n");
}

// ---------------------------------------------------------------------------
// As a user's own tools meet it: the ways a server takes the user, URL parameters, sessions,
// compressed bodies both ways.

std::string base64(const std::string& text) {
    // Each three bytes are packed into 24 bits and written as four digits of 6 bits. For "a:b" the
    // bytes 61 3A 62 give 24, 19, 41, 34, which is "YTpi".
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // The cast to unsigned char matters for bytes from 0x80 up: as a negative char they would
        // be sign-extended and spoil the bits of their neighbours.
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        // A short last group is filled up with '=': "a" alone gives 24 and 16, then two fill
        // signs, "YQ==".
        out += i + 1 < text.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Basic credentials are user and password joined by a colon, then base64. The first colon ends the
// user name, so a user given here must not contain one.
std::map<std::string, std::string> basic(const std::string& user, const std::string& password) {
    return {{"Authorization", "Basic " + base64(user + ":" + password)}};
}

TEST_F(ChFrontTest, TakesTheUserInTheThreeWaysOfAServerAndRefusesTwoAtOnce) {
    using Headers = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string query;  // URL parameters after "database=default"
        Headers headers;
        int status;
        std::string message;  // a part of the body, for refusals
    };
    const Headers keys{{"X-ClickHouse-User", "default"}, {"X-ClickHouse-Key", "secret"}};
    // Takes its first argument by value and adds the second to the copy, so the shared keys stay
    // unchanged. On an equal name insert keeps the first map's value.
    auto both = [](Headers a, const Headers& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // Only one way of logging in may be used per request, and a single parameter, such as user
    // alone beside Basic, is enough to clash. The parameter way falls back to the user "default"
    // when none is given, while headers or Basic without a user name are refused. Headers that are
    // present but empty do not count as a way at all.
    const std::vector<Case> cases = {
        {"the two headers", "", keys, 200, ""},
        {"HTTP Basic", "", basic("default", "secret"), 200, ""},
        {"the user and password parameters", "&user=default&password=secret", {}, 200, ""},
        {"the password parameter alone, for the default user", "&password=secret", {}, 200, ""},
        {"empty headers count as none", "&password=secret", {{"X-ClickHouse-User", ""}, {"X-ClickHouse-Key", ""}}, 200, ""},
        {"no password", "", {}, 403, "default: Authentication failed"},
        {"a wrong Basic password", "", basic("default", "guess"), 403, "(AUTHENTICATION_FAILED)"},
        {"another user by parameter", "&user=root&password=secret", {}, 403, "root: Authentication failed"},
        {"headers and Basic", "", both(keys, basic("default", "secret")), 403,
         "it is not allowed to use X-ClickHouse HTTP headers and Authorization HTTP header simultaneously"},
        {"headers and parameters", "&password=secret", keys, 403,
         "it is not allowed to use X-ClickHouse HTTP headers and authentication via parameters simultaneously"},
        {"Basic and parameters", "&user=default", basic("default", "secret"), 403,
         "it is not allowed to use Authorization HTTP header and authentication via parameters simultaneously"},
        {"another scheme", "", {{"Authorization", "Bearer abc"}}, 403, "'Bearer' HTTP Authorization scheme is not supported"},
        {"Basic without a user", "", basic("", "secret"), 403, "Got an empty user name from Authorization HTTP header"},
        {"a key without a user", "", {{"X-ClickHouse-Key", "secret"}}, 403, "Got an empty user name from X-ClickHouse HTTP headers"},
    };
    for (const auto& c : cases) {
        // currentUser() shows which account the request ended up with, so a 200 for the wrong user
        // would fail too.
        ChAnswer a = front.post("/?database=default" + c.query, "SELECT currentUser()", c.headers);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.body, "default\n") << c.name;
        } else {
            EXPECT_NE(a.body.find("Code: 516. DB::Exception: "), std::string::npos) << c.name << ": " << a.body;
            EXPECT_NE(a.body.find(c.message), std::string::npos) << c.name << ": " << a.body;
            // The code is also sent as a header, so a client can tell the error without reading
            // the body.
            EXPECT_EQ(a.header("X-ClickHouse-Exception-Code"), "516") << c.name;
        }
    }
}

// Every URL parameter that is not one of the interface's own is a setting of that statement
// alone; param_* are the values of its parameters. None is ignored.
TEST_F(ChFrontTest, UrlParametersAreSettingsAndParametersOfTheStatement) {
    // Each query string must start with "&" and be URL-encoded already, since it is put straight
    // after the database parameter.
    auto ask = [&](const std::string& query, const std::string& sql) {
        return front.post("/?database=default" + query, sql, creds(front));
    };
    struct Case {
        const char* name;
        std::string query;
        std::string sql;
        int status;
        std::string body;  // exact for 200, a part otherwise
    };
    // In the case of bound parameters, %5Ct decodes to a backslash and a t, which the engine reads
    // as an escaped tab: the string is a, tab, b, so its length is 3, and 41 + 1 gives 42. The
    // refusal of "many" is matched only up to "(CANNOT_PARSE_", leaving open which parse error the
    // engine picks.
    const std::vector<Case> cases = {
        {"a setting applies", "&max_threads=3", "SELECT getSetting('max_threads')", 200, "3\n"},
        {"a limit applies", "&max_result_rows=2&result_overflow_mode=throw", "SELECT number FROM numbers(5)", 500,
         "(TOO_MANY_ROWS_OR_BYTES)"},
        {"an unknown setting is refused", "&no_such_setting=1", "SELECT 1", 404, "Unknown setting 'no_such_setting'"},
        {"a value that does not read", "&max_threads=many", "SELECT 1", 400, "(CANNOT_PARSE_"},
        {"parameters are bound", "&param_n=41&param_s=a%5Ctb", "SELECT {n:UInt32} + 1, length({s:String})", 200, "42\t3\n"},
        {"the first of repeated parameters counts", "&param_n=1&param_n=2", "SELECT {n:UInt8}", 200, "1\n"},
        {"a parameter without a value", "", "SELECT {n:UInt32}", 400, "(UNKNOWN_QUERY_PARAMETER)"},
        {"readonly=1 refuses writes", "&readonly=1", "CREATE TABLE w (a Int8) ENGINE = Memory", 403,
         "Cannot execute query in readonly mode"},
        {"readonly=1 still reads", "&readonly=1&max_threads=2", "SELECT 1", 200, "1\n"},
        {"readonly=1 refuses SET", "&readonly=1", "SET max_threads = 2", 403, "Cannot modify 'max_threads' setting"},
        {"compress=1 is not spoken", "&compress=1", "SELECT 1", 501, "(NOT_IMPLEMENTED)"},
        {"decompress=1 is not spoken", "&decompress=1", "SELECT 1", 501, "(NOT_IMPLEMENTED)"},
        {"no roles here", "&role=admin", "SELECT 1", 404, "There is no role `admin`"},
        {"a flag that is not one", "&wait_end_of_query=perhaps", "SELECT 1", 400, "(CANNOT_PARSE_BOOL)"},
        {"the interface's own options are taken", "&wait_end_of_query=1&buffer_size=10000&stacktrace=1&quota_key=q",
         "SELECT 1", 200, "1\n"},
    };
    for (const auto& c : cases) {
        ChAnswer a = ask(c.query, c.sql);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body) << c.name;
        } else {
            EXPECT_NE(a.body.find(c.body), std::string::npos) << c.name << ": " << a.body;
        }
    }
    // Nothing a statement set outlives it: neither a URL setting nor a SET.
    std::string threads = ask("", "SELECT getSetting('max_threads')").body;
    EXPECT_NE(threads, "3\n");
    // These requests carry no session_id, so each SET succeeds and is gone when its request ends.
    // The later reads compare with the value taken before, and the CREATE TABLE would be refused
    // if readonly = 1 had lasted.
    EXPECT_EQ(ask("", "SET max_threads = 3").status, 200);
    EXPECT_EQ(ask("", "SET readonly = 1").status, 200);
    EXPECT_EQ(ask("", "SELECT getSetting('max_threads')").body, threads);
    EXPECT_EQ(ask("", "CREATE TABLE w (a Int8) ENGINE = Memory").status, 200) << "readonly did not stick";
    EXPECT_EQ(ask("", "USE system").status, 200);
    EXPECT_EQ(ask("", "SELECT currentDatabase()").body, "default\n") << "nor did USE";
    EXPECT_EQ(ask("", "CREATE TEMPORARY TABLE scratch (a Int8)").status, 200);
    EXPECT_EQ(ask("", "SELECT * FROM scratch").status, 404) << "a temporary table ends with its request";

    // GET only reads, and cannot lift that.
    ChAnswer write = front.get("/?query=" + url_encode("CREATE TABLE g (a Int8) ENGINE = Memory"), creds(front));
    EXPECT_EQ(write.status, 403) << write.body;
    // readonly=0 in the URL is itself a change of a setting, and a GET already runs read-only, so
    // the change is refused even though the SELECT would be allowed.
    ChAnswer lift = front.get("/?readonly=0&query=" + url_encode("SELECT 1"), creds(front));
    EXPECT_NE(lift.body.find("Cannot modify 'readonly' setting in readonly mode"), std::string::npos) << lift.body;
    // The statement has no placeholder for x: a parameter value that goes unused is no error.
    EXPECT_EQ(front.get("/?query=" + url_encode("SELECT 2") + "&param_x=1", creds(front)).body, "2\n");

    // The format, the query id and the summary come back as headers.
    ChAnswer json = ask("&default_format=JSONEachRow&query_id=my-id", "SELECT 1 AS one");
    EXPECT_EQ(json.body, "{\"one\":1}\n");
    EXPECT_EQ(json.header("X-ClickHouse-Format"), "JSONEachRow");
    EXPECT_EQ(json.header("X-ClickHouse-Query-Id"), "my-id");
    // Only the start is compared, as a charset may follow the media type.
    EXPECT_EQ(json.header("Content-Type").rfind("application/json", 0), 0u) << json.header("Content-Type");
    // A FORMAT clause in the statement decides the header as well, with no default_format given.
    ChAnswer csv = ask("", "SELECT 1 FORMAT CSVWithNames");
    EXPECT_EQ(csv.header("X-ClickHouse-Format"), "CSVWithNames");
    EXPECT_NE(ask("", "SELECT 1").header("X-ClickHouse-Query-Id"), "") << "a query id of its own";
    ChAnswer written = insert(front, "INSERT INTO t (`a`) FORMAT JSONEachRow", "{\"a\": 1}\n{\"a\": 2}");
    // The summary is JSON with its numbers written as strings, hence the quotes around 2.
    EXPECT_NE(written.header("X-ClickHouse-Summary").find("\"written_rows\":\"2\""), std::string::npos)
        << written.header("X-ClickHouse-Summary");
}

TEST_F(ChFrontTest, SessionsKeepWhatTheirStatementsSetUntilClosedOrTimedOut) {
    // No database parameter: a request that names one runs there, whatever USE said.
    auto in = [&](const std::string& session, const std::string& sql, const std::string& more = "") {
        return front.post("/?session_id=" + session + more, sql, creds(front));
    };
    // Runs outside any session but against the same front, to show that what a session holds stays
    // inside it.
    auto out = [&](const std::string& sql) { return run(front, sql); };

    // One SET can hold settings and query parameters together; param_n is what {n:UInt8} reads
    // further down.
    EXPECT_EQ(in("a", "SET max_threads = 3, param_n = 7").status, 200);
    EXPECT_EQ(in("a", "CREATE TEMPORARY TABLE picked (a Int64)").status, 200);
    EXPECT_EQ(in("a", "INSERT INTO picked VALUES (1), (2)").status, 200);
    EXPECT_EQ(in("a", "USE system").status, 200);
    // One row checks all four kinds of session state: the setting, the parameter, the current
    // database and the two rows of the temporary table.
    EXPECT_EQ(in("a", "SELECT getSetting('max_threads'), {n:UInt8}, currentDatabase(), (SELECT count() FROM picked)").body,
              "3\t7\tsystem\t2\n");
    EXPECT_NE(out("SELECT getSetting('max_threads')").body, "3\n") << "outside the session";
    EXPECT_EQ(out("SELECT currentDatabase()").body, "default\n");
    EXPECT_EQ(in("a", "SELECT getSetting('max_threads')", "&max_threads=5").body, "5\n") << "the URL wins for its request";
    EXPECT_EQ(in("a", "SELECT currentDatabase()", "&database=default").body, "default\n") << "and so does its database";
    // The max_threads=5 of the earlier URL was for its request only, so the session's own 3 is
    // back.
    EXPECT_EQ(in("a", "SELECT getSetting('max_threads')").body, "3\n");
    EXPECT_EQ(in("a", "SET max_threads = DEFAULT").status, 200);
    EXPECT_NE(in("a", "SELECT getSetting('max_threads')").body, "3\n");
    EXPECT_EQ(in("a", "SET readonly = 1").status, 200);
    // Unlike a SET outside a session, readonly stays on here. The same CREATE outside the session
    // then succeeds, so the refusal comes from the session and not from the front.
    EXPECT_EQ(in("a", "CREATE TABLE ro (a Int8) ENGINE = Memory").status, 403);
    EXPECT_EQ(out("CREATE TABLE ro (a Int8) ENGINE = Memory").status, 200);

    struct Refusal {
        const char* name;
        std::string session;
        std::string more;
        std::string message;
    };
    // 3601 is one second over the limit of 3600 named in the message, the smallest time-out that
    // has to be refused.
    for (const auto& r : std::vector<Refusal>{
             {"an unknown session with session_check", "nobody", "&session_check=1", "Session nobody not found. (SESSION_NOT_FOUND)"},
             {"a time-out that is no number", "b", "&session_timeout=soon", "Invalid session timeout: 'soon'"},
             {"a time-out beyond the largest", "b", "&session_timeout=3601", "is larger than max_session_timeout: 3600"}}) {
        ChAnswer a = in(r.session, "SELECT 1", r.more);
        EXPECT_EQ(a.status, 500) << r.name;
        EXPECT_NE(a.body.find(r.message), std::string::npos) << r.name << ": " << a.body;
    }
    // Shows that the session exists just before it is closed, so the failure of the same check
    // afterwards can only come from close_session. The closing request still runs its own
    // statement.
    EXPECT_EQ(in("a", "SELECT 1", "&session_check=1").status, 200);

    // close_session ends it, and its temporary tables with it.
    EXPECT_EQ(in("a", "SELECT 1", "&close_session=1").status, 200);
    EXPECT_EQ(in("a", "SELECT 1", "&session_check=1").status, 500);
    EXPECT_EQ(out("EXISTS TEMPORARY TABLE picked").body, "0\n");

    // A session unused for its time-out is over.
    EXPECT_EQ(in("c", "CREATE TEMPORARY TABLE kept (a Int8)", "&session_timeout=1").status, 200);
    // The session was given one second; 1.2 seconds without a request lets it run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(in("c", "SELECT 1", "&session_check=1").status, 500);
    EXPECT_EQ(out("EXISTS TEMPORARY TABLE kept").body, "0\n");
}

TEST_F(ChFrontTest, AMultipartFormCarriesTheQueryAndItsParameters) {
    const std::string boundary = "----form-boundary";
    // Builds the form by hand: a delimiter line, the part's header, an empty line, then the value,
    // with CRLF throughout. Giving a filename makes each part a file upload instead of a plain
    // field, which is what the last request relies on.
    auto form = [&](const std::vector<std::pair<std::string, std::string>>& parts, const std::string& filename = "") {
        std::string body;
        for (const auto& [name, value] : parts) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
            if (!filename.empty()) body += "; filename=\"" + filename + "\"";
            body += "\r\n\r\n" + value + "\r\n";
        }
        return body + "--" + boundary + "--\r\n";
    };
    auto headers = creds(front);
    // The header carries the bare boundary; in the body each delimiter has two more dashes in
    // front, and the closing one two behind as well.
    headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    // The statement comes from the form and not from the URL, and param_v is bound just as it
    // would be from a URL parameter.
    ChAnswer a = front.post("/?database=default", form({{"query", "SELECT {v:Array(String)}"}, {"param_v", "['a','b']"}}), headers);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "['a','b']\n");
    // A file part stands for external data, which the front answers with 501. The query itself is
    // valid, so the refusal is about the file.
    ChAnswer file = front.post("/?database=default&query=SELECT+1", form({{"ext", "1\n2\n"}}, "ext.tsv"), headers);
    EXPECT_EQ(file.status, 501) << file.body;
    EXPECT_NE(file.body.find("External data"), std::string::npos) << file.body;
}

// ---------------------------------------------------------------------------
// Compressed bodies, each made by its method's own library.

std::string zlib_encode(const std::string& data, int window_bits) {
    // window_bits also picks the wrapper: 15 gives a zlib stream, and 15 + 16 = 31 gives gzip.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The buffer has the size deflateBound names for this input, so one call with Z_FINISH can
    // write the whole stream; total_out then says how much of it was used.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli_encode(const std::string& data) {
    // size is used in both directions: the room in the buffer on the way in, the bytes written on
    // the way out.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string xz_encode(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    // The encoder starts writing at this offset and moves it on, so it must be 0 beforehand and is
    // the length afterwards.
    std::size_t used = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &used, out.size());
    out.resize(used);
    return out;
}

std::string zstd_encode(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::string lz4_encode(const std::string& data) {
    // Uses the frame format and not a raw block. The bound and the compression take the same null
    // preferences, because the bound holds only for the preferences it was computed with.
    std::string out(LZ4F_compressFrameBound(data.size(), nullptr), '\0');
    out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr));
    return out;
}

std::string bz2_encode(const std::string& data) {
    // bzip2 can make small input larger, and the 600 spare bytes cover its fixed overhead. size is
    // then overwritten with the real length.
    auto size = static_cast<unsigned>(data.size() * 2 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

// Hadoop's framing of snappy, which a server reads for "snappy": a block's length, then its
// pieces, each a length and a raw snappy buffer.
std::string hadoop_snappy_encode(const std::string& data) {
    // Appends a length as four bytes, highest first: 258 becomes 00 00 01 02.
    auto be32 = [](std::string& out, std::size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    std::string piece;
    snappy::Compress(data.data(), data.size(), &piece);
    std::string out;
    // The whole input goes out as one block with one piece. The first length counts the bytes
    // before compression, the second those of the compressed piece that follows.
    be32(out, data.size());
    be32(out, piece.size());
    return out + piece;
}

TEST_F(ChFrontTest, RequestBodiesAreDecodedAsTheirContentEncodingSays) {
    struct Case {
        const char* encoding;
        std::function<std::string(const std::string&)> encode;
    };
    // "GZIP" stands beside "gzip" to show that the name is matched without regard to case. HTTP's
    // "deflate" is the zlib wrapper, so it uses 15 where gzip uses 31.
    const std::vector<Case> cases = {
        {"gzip", [](const std::string& d) { return zlib_encode(d, 31); }},
        {"GZIP", [](const std::string& d) { return zlib_encode(d, 31); }},
        {"deflate", [](const std::string& d) { return zlib_encode(d, 15); }},
        {"br", brotli_encode},
        {"xz", xz_encode},
        {"zstd", zstd_encode},
        {"lz4", lz4_encode},
        {"bz2", bz2_encode},
        {"snappy", hadoop_snappy_encode},
        {"none", [](const std::string& d) { return d; }},
    };
    const std::string statement = "INSERT INTO t (`a`, `s`) FORMAT JSONEachRow";
    // Runs on across the encodings, so with ten of them the keys go from 1 to 2000 without
    // repeats.
    long a = 0;
    for (const auto& c : cases) {
        std::string rows;
        for (int i = 0; i < 200; ++i) {
            // Each row names its encoding, so the rows of one request can be counted apart from
            // the rest. The three-byte UTF-8 character would not match in that count if the
            // decoding damaged it.
            rows += "{\"a\": " + std::to_string(++a) + ", \"s\": \"" + c.encoding + " row \xE2\x82\xB9\"}\n";
        }
        auto headers = creds(front);
        headers["Content-Encoding"] = c.encoding;
        ChAnswer answer = front.post("/?database=default&query=" + url_encode(statement), c.encode(rows), headers);
        EXPECT_EQ(answer.status, 200) << c.encoding << ": " << answer.body;
        EXPECT_EQ(run(front, "SELECT count() FROM t WHERE s = '" + std::string(c.encoding) + " row \xE2\x82\xB9'").body, "200\n")
            << c.encoding;
    }

    struct Refusal {
        const char* name;
        const char* encoding;
        std::string body;
        int status;
        std::string message;
    };
    const std::string rows = "{\"a\": 0, \"s\": \"refused\"}";
    // A valid frame, from which one case below cuts the last four bytes; the decoder then reaches
    // the end of the body before the end of the frame.
    const std::string whole = zstd_encode(rows);
    for (const auto& r : std::vector<Refusal>{
             {"an encoding a server does not know", "compress", rows, 501,
              "Code: 48. DB::Exception: Unknown compression method 'compress'. Only 'auto', 'none', 'gzip', 'deflate', "
              "'br', 'xz', 'zstd', 'lz4', 'bz2', 'snappy' are supported as compression methods. (NOT_IMPLEMENTED)"},
             {"identity is not a server's word", "identity", rows, 501, "Unknown compression method 'identity'"},
             {"a body that is not gzip", "gzip", rows, 500, "Code: 354. DB::Exception: inflate failed"},
             {"a zstd frame cut short", "zstd", whole.substr(0, whole.size() - 4), 500, "(ZSTD_DECODER_FAILED)"},
         }) {
        auto headers = creds(front);
        headers["Content-Encoding"] = r.encoding;
        ChAnswer answer = front.post("/?database=default&query=" + url_encode(statement), r.body, headers);
        EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(r.message), std::string::npos) << r.name << ": " << answer.body;
    }
    // Refused bodies leave no rows, also where an encoding is only found to be broken while it is
    // being read.
    EXPECT_EQ(run(front, "SELECT count() FROM t WHERE s = 'refused'").body, "0\n");
}

TEST_F(ChFrontTest, AnswersAreCompressedAsAServerChooses) {
    // The numbers 0 to 1999 with their newlines make 8890 bytes of text, enough for compression to
    // show clearly in the size.
    const std::string sql = "SELECT number FROM numbers(2000)";
    const std::string plain = run(front, sql).body;
    struct Case {
        const char* name;
        std::string accept;
        std::string query;
        std::string encoding;  // "" for none
    };
    // When several encodings are accepted, the server's order decides and not the client's: gzip
    // stands first in both lists, yet zstd or br is used. The setting can switch compression off
    // even when the client asks for it.
    for (const auto& c : std::vector<Case>{{"gzip", "gzip", "", "gzip"},
                                           {"a browser's list: zstd first", "gzip, deflate, br, zstd", "", "zstd"},
                                           {"br before gzip", "gzip, br", "", "br"},
                                           {"switched off", "gzip", "&enable_http_compression=0", ""},
                                           {"nothing asked", "", "", ""}}) {
        auto headers = creds(front);
        if (!c.accept.empty()) headers["Accept-Encoding"] = c.accept;
        ChAnswer a = front.post("/?database=default" + c.query, sql, headers);
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(a.header("Content-Encoding"), c.encoding) << c.name;
        if (c.encoding.empty()) {
            EXPECT_EQ(a.body, plain) << c.name;
        } else {
            // The Content-Encoding header alone could be wrong; a body under half of the plain
            // size shows that it really was compressed, and that the test client hands it over
            // undecoded.
            EXPECT_LT(a.body.size(), plain.size() / 2) << c.name;
        }
        if (c.encoding == "gzip") {
            // The spare bytes leave room for output longer than expected, so that it shows up as a
            // difference in the comparison.
            std::string out(plain.size() + 16, '\0');
            z_stream z{};
            inflateInit2(&z, 31);
            z.next_in = reinterpret_cast<Bytef*>(a.body.data());
            z.avail_in = static_cast<uInt>(a.body.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            // Z_STREAM_END is reached only when the stream is complete and its gzip checksum and
            // length agree.
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            out.resize(z.total_out);
            inflateEnd(&z);
            EXPECT_EQ(out, plain);
        }
    }
    auto headers = creds(front);
    headers["Accept-Encoding"] = "snappy";
    ChAnswer snappy_answer = front.post("/?database=default", sql, headers);
    EXPECT_EQ(snappy_answer.status, 501) << "a server writes snappy only in its framed mode";
}

TEST(ChFront, CountsConnectionsAndClosesIdleOnes) {
    ChFront front;
    // Reading the counter takes a connection itself, so only the difference between two readings
    // means anything.
    long before = front.stat("connections");
    httplib::Client kept("127.0.0.1", front.port());
    kept.set_keep_alive(true);
    httplib::Headers h{{"X-ClickHouse-User", "default"}, {"X-ClickHouse-Key", front.options().password}};
    for (int i = 0; i < 3; ++i) {
        auto res = kept.Post("/?database=default", h, "SELECT " + std::to_string(i), "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, std::to_string(i) + "\n");
    }
    // Three statements add one connection and the second reading adds another. Without keep-alive
    // the difference would be 4.
    EXPECT_EQ(front.stat("connections") - before, 2) << "one kept connection, and the stats request's own";
    EXPECT_GE(front.close_idle(), 1);  // and perhaps a stats request's connection on its way out
    // The client notices only when it uses the connection again; a new one serves it.
    auto res = kept.Post("/?database=default", h, "SELECT 9", "text/plain");
    // The first try may go out on the connection the front has just closed and come back empty;
    // the second opens a new one. One retry is enough because nothing closes connections in
    // between.
    if (!res) res = kept.Post("/?database=default", h, "SELECT 9", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "9\n");
}

}  // namespace
