// The upload API client on loopback: how requests are formed, which failures are retried and
// how long (waits read from a fake clock), the error texts. Requests and refusals that need
// no fault switch run against both upload servers (the stand-in and orvane-server); the
// stand-in also shows what it received, and its fault switches give the failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/log/log.h"
#include "orvane/sinks/upload/api.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/upload_target.h"
#include "upload_server.h"

namespace orvane {
namespace {

using testing::UploadServerKind;
using upload_server::Fault;
using upload_server::FaultAction;

// The fixture registers this token on its server, so a client built with it is accepted and a
// failure in a test comes from the fault or payload that the test sets up.
constexpr const char* TOKEN = "device-token-1";
// The server echoes the session id in its answer, which is how the tests recognise a successful
// call. The order of the keys matters too: FormsJsonBodiesAndHeaders compares the body sent with
// an exact string.
const Json START = Json::object({{"session", "0b7e3f52-6a1c-4d2e-9f00-1234567890ab"},
                                 {"companies", Json::strings({"Acme"})},
                                 {"client", "test"}});

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.add_account("acme-books", TOKEN);
        server.start();
    }
    Api api(const std::string& token = TOKEN) { return Api(server.url(), token, log, REQUEST_TIMEOUT, clock); }
    // Keeps the order of logging and drops records of other levels, so an added informational line
    // does not upset a test that counts retries.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto& r : memory.records()) {
            if (r.level == LogLevel::warning) out.push_back(r.message);
        }
        return out;
    }

    upload_server::Server server;
    testing::FakeClock clock;
    Log log;
    // Must stay declared after log: members are constructed in declaration order, and this one is
    // built from log.
    testing::MemoryLog memory{log};
};

TEST_F(ApiTest, BaseDropsTrailingSlashes) {
    for (const char* url : {"https://up.example", "https://up.example/", "https://up.example///"}) {
        // However many slashes the URL ends in, the base ends in exactly one, ready for a relative
        // path such as sync/start.
        EXPECT_EQ(Api(url, "", log).base(), "https://up.example/api/v1/") << url;
    }
    // A path already in the URL is kept; the API prefix goes after it.
    EXPECT_EQ(Api("https://up.example/tenant/", "", log).base(), "https://up.example/tenant/api/v1/");
    // No timeout is passed here, so this pins the default. The clients that make calls in these
    // tests pass REQUEST_TIMEOUT instead.
    EXPECT_EQ(Api("https://up.example", "", log).timeout(), 900);
}

// Against each server: what it answers, and on the stand-in what it received.
class Requests : public ::testing::TestWithParam<UploadServerKind> {
protected:
    // The token has no default here because the valid one depends on the server under test; tests
    // take it from server->token().
    Api api(const std::string& token) { return Api(server->url(), token, log, REQUEST_TIMEOUT, clock); }

    std::unique_ptr<testing::UploadTarget> server = testing::UploadTarget::start(GetParam(), "acme-books");
    upload_server::Server* received = server->stand_in();
    testing::FakeClock clock;
    Log log;
};
INSTANTIATE_TEST_SUITE_P(Servers, Requests, testing::every_upload_server(), testing::upload_server_name);

TEST_P(Requests, FormsJsonBodiesAndHeaders) {
    auto a = api(server->token());
    auto answer = a.call("POST", "sync/start", START);
    EXPECT_EQ(answer["session"], "0b7e3f52-6a1c-4d2e-9f00-1234567890ab");
    if (received) {
        auto got = received->requests().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.path, "sync/start");
        // An exact text comparison: it fixes the key order and the blanks after the colons and
        // commas, so a change of serializer settings fails here even if the JSON means the same.
        EXPECT_EQ(got.body,
                  R"({"session": "0b7e3f52-6a1c-4d2e-9f00-1234567890ab", "companies": ["Acme"], "client": "test"})");
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        EXPECT_EQ(got.header("Authorization"), "Bearer " + server->token());
    }

    // An empty mapping is a payload: "{}" as JSON (the server refuses it, which is beside the point).
    EXPECT_THROW(a.call("POST", "sync/start", Json::object()), UploadRejected);
    if (received) {
        auto got = received->requests().back();
        EXPECT_EQ(got.body, "{}");
        EXPECT_EQ(got.header("Content-Type"), "application/json");
    }

    // The caller's headers win over both defaults.
    try {
        // The nullopt stands for "no prepared body", so START still goes out as JSON and the
        // headers alone differ. The client itself holds a valid token, so the 401 below proves on
        // both servers that the caller's header replaced it.
        a.call("POST", "sync/start", START, std::nullopt, {{"Content-Type", "text/plain"}, {"Authorization", "Bearer other"}});
        ADD_FAILURE() << "no failure";
    } catch (const UploadRejected& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 401: this device token is not accepted; pair this PC again")
            << "the caller's token went out";
    }
    if (received) {
        auto got = received->requests().back();
        EXPECT_EQ(got.header("Content-Type"), "text/plain");
        EXPECT_EQ(got.header("Authorization"), "Bearer other");
    }

    // A prepared body goes out as it is, without the JSON content type.
    EXPECT_THROW(a.call("POST", "sync/start", START, std::string_view("prepared")), UploadRejected);
    if (received) {
        auto got = received->requests().back();
        // Both a payload and a prepared body were passed; the prepared one wins and START is not
        // sent.
        EXPECT_EQ(got.body, "prepared");
        // Holds whether the header is missing or has another value; what matters is that the JSON
        // type is not claimed for a body the client did not serialise.
        EXPECT_NE(got.header("Content-Type"), "application/json");
    }

    // No body at all for a GET.
    EXPECT_THROW(a.call("GET", "sync/0b7e3f52-6a1c-4d2e-9f00-1234567890ab/loaded?x=1"), UploadRejected);
    if (received) {
        auto got = received->requests().back();
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.path, "sync/0b7e3f52-6a1c-4d2e-9f00-1234567890ab/loaded?x=1") << "the query goes out unescaped";
        EXPECT_EQ(got.body, "");
    }
    // One success and four refusals so far, and none of them led to a wait.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_P(Requests, EmptyTokenStillSendsTheAuthorizationHeader) {
    auto a = api("");
    // Pairing is the call made before a device has a token, so it has to succeed with an empty
    // one.
    auto answer = a.call("POST", "pair", Json::object({{"code", server->pairing_code()}, {"device", "PC"}}));
    EXPECT_EQ(answer["friend"], "acme-books");
    if (!received) return;
    auto got = received->requests().back();
    // An assertion that stops the test, because the next check dereferences the header value.
    ASSERT_TRUE(got.header("Authorization")) << "the stand-in refuses a request without it";
    // The HTTP layer may drop the blank after "Bearer" on the wire; the header is there.
    EXPECT_EQ(got.header("Authorization")->rfind("Bearer", 0), 0u);
}

// A token the server does not know is a refusal: no retry, no warning, the server's own text.
TEST_P(Requests, AnUnknownTokenIsRefusedAtOnce) {
    // This fixture has no memory log of its own, so one is attached here, before the call whose
    // silence is checked.
    testing::MemoryLog lines(log);
    auto a = api("revoked");
    try {
        a.call("POST", "sync/start", START);
        ADD_FAILURE() << "no failure";
    } catch (const UploadRejected& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 401: this device token is not accepted; pair this PC again");
        // refusal() is the server's text without the "HTTP 401: " that what() puts in front.
        EXPECT_EQ(e.refusal(), "this device token is not accepted; pair this PC again");
        EXPECT_FALSE(e.unreachable());
    }
    if (received) {
        // A single request shows that the refusal was not tried again.
        EXPECT_EQ(received->requests().size(), 1u);
    }
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(lines.messages().empty());
}

TEST_F(ApiTest, BlankSuccessAnswersAreEmptyObjects) {
    server.add_fault(Fault::blank_answer("start", 1));
    // Whitespace alone is not valid JSON, so the client has to recognise a blank answer before
    // parsing; otherwise this second call would end in a parse error.
    server.add_fault(Fault::odd_answer("start", 2, " \r\n\t "));
    auto a = api();
    EXPECT_EQ(a.call("POST", "sync/start", START), nlohmann::json::object());
    EXPECT_EQ(a.call("POST", "sync/start", START), nlohmann::json::object());
}

// Two separate counts are at work. 502, 503 and 504 share one, waiting 10, 20, 30 and then 60 s
// and giving up at the eighth failure; 500 has its own, waiting 5 and 10 s and giving up at the
// third.
TEST_F(ApiTest, RetrySchedules) {
    struct Case {
        const char* name;
        std::vector<int> statuses;  // the failures before the answer, in order
        // One wait per retry: as many as the failures if the call succeeds in the end, one fewer
        // if it gives up, as the last failure is not followed by a wait.
        std::vector<double> waits;
        // Empty: the call succeeds after the failures. Otherwise the message it gives up with.
        std::string gives_up;
        // Checked just for the cases that give up. It follows the last failure: true after a 503,
        // false after a 500.
        bool unreachable;
    };
    // The mixed case shows that the counts do not reset each other. 500 waits 5, six 502s wait 10,
    // 20, 30, 60, 60, 60, the next 500 waits 10 as the second of its kind, and the last 500 is the
    // third and ends the call. The message gives the total, 9, not 3.
    const std::vector<Case> cases = {
        {"500 twice, then success", {500, 500}, {5, 10}, "", false},
        {"503 seven times, then success", {503, 503, 503, 503, 503, 503, 503}, {10, 20, 30, 60, 60, 60, 60}, "", false},
        {"503 eight times",
         {503, 503, 503, 503, 503, 503, 503, 503},
         {10, 20, 30, 60, 60, 60, 60},
         "POST sync/start failed 8 times: HTTP 503: injected fault 503",
         true},
        {"500, 502 six times, 500 twice",
         {500, 502, 502, 502, 502, 502, 502, 500, 500},
         {5, 10, 20, 30, 60, 60, 60, 10},
         "POST sync/start failed 9 times: HTTP 500: injected fault 500",
         false},
        {"500 three times", {500, 500, 500}, {5, 10}, "POST sync/start failed 3 times: HTTP 500: injected fault 500", false},
        {"504 and 502 count with 503", {504, 502, 503}, {10, 20, 30}, "", false},
    };
    for (auto& c : cases) {
        // A new server, clock and log per case, so that requests, waits and warnings counted below
        // belong to this case alone.
        upload_server::Server s;
        s.add_account("acme-books", TOKEN);
        // Faults are numbered from 1, so statuses[0] answers the first request. The request after
        // the last fault is answered normally.
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            s.add_fault(Fault::with_status("start", static_cast<int>(i) + 1, c.statuses[i]));
        s.start();
        testing::FakeClock fake;
        Log quiet;
        testing::MemoryLog lines(quiet);
        Api a(s.url(), TOKEN, quiet, REQUEST_TIMEOUT, fake);
        if (c.gives_up.empty()) {
            EXPECT_EQ(a.call("POST", "sync/start", START)["session"], "0b7e3f52-6a1c-4d2e-9f00-1234567890ab")
                << c.name;
            EXPECT_EQ(s.requests().size(), c.statuses.size() + 1) << c.name;
        } else {
            try {
                a.call("POST", "sync/start", START);
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const UploadRejected& e) {
                // A rejection here would mean that the client took a 5xx status for a final
                // refusal instead of retrying it.
                ADD_FAILURE() << c.name << ": rejected: " << e.what();
            } catch (const UploadError& e) {
                EXPECT_EQ(std::string(e.what()), c.gives_up) << c.name;
                EXPECT_EQ(e.unreachable(), c.unreachable) << c.name;
            }
            // Eight 503s mean eight requests and seven waits: nothing more is sent once the client
            // gives up.
            EXPECT_EQ(s.requests().size(), c.statuses.size()) << c.name;
        }
        EXPECT_EQ(fake.sleeps(), c.waits) << c.name;
        auto warned = lines.messages();
        // Stops on a mismatch because the loop below uses the warning's index to read waits and
        // statuses.
        ASSERT_EQ(warned.size(), c.waits.size()) << c.name;
        for (std::size_t i = 0; i < warned.size(); ++i) {
            // Warning i pairs failure i with the wait that follows it, for example "POST
            // sync/start failed (HTTP 500: injected fault 500), retrying in 5 s". The cast to int
            // keeps decimals out of the expected text. The failure that ends a call is thrown, not
            // warned about.
            auto want = "POST sync/start failed (HTTP " + std::to_string(c.statuses[i]) + ": injected fault " +
                        std::to_string(c.statuses[i]) + "), retrying in " +
                        std::to_string(static_cast<int>(c.waits[i])) + " s";
            EXPECT_EQ(warned[i], want) << c.name << " warning " << i;
        }
    }
}

TEST_F(ApiTest, RefusalsFailAtOnce) {
    // Longer than the client lets through, to show where the text is cut.
    auto long_error = std::string(600, 'e');
    struct Case {
        const char* name;
        Fault fault;
        std::string message;
        std::string refusal;  // what the user is told: the server's own words, else the message
    };
    // Sets the status for the first request and replaces the fault's body, which is where the
    // client looks for the error text.
    auto with_body = [](int status, std::string body) {
        auto f = Fault::with_status("start", 1, status);
        f.body = std::move(body);
        return f;
    };
    // A JSON "error" supplies the text, even when empty, and a value that is not a string is
    // written out as compact JSON. Without one, the status and its reason phrase serve as both
    // message and refusal. Long text is cut to 490 characters, which with the 10 of "HTTP 409: "
    // makes a message of 500.
    const std::vector<Case> cases = {
        {"409 with an error text", with_body(409, R"({"error": "another sync is running"})"),
         "HTTP 409: another sync is running", "another sync is running"},
        {"an error text holding \": \"", with_body(409, R"({"error": "busy: another session"})"),
         "HTTP 409: busy: another session", "busy: another session"},
        {"an empty error text", with_body(409, R"({"error": ""})"), "HTTP 409: ", ""},
        {"plain-text error body", with_body(403, "<html>forbidden</html>"), "HTTP 403 Forbidden",
         "HTTP 403 Forbidden"},
        {"JSON without error", with_body(400, R"({"detail": "x"})"), "HTTP 400 Bad Request", "HTTP 400 Bad Request"},
        {"error that is not text", with_body(422, R"({"error": {"code": 7}})"), R"(HTTP 422: {"code":7})",
         R"({"code":7})"},
        {"600-character error", with_body(409, R"({"error": ")" + long_error + R"("})"),
         "HTTP 409: " + long_error.substr(0, 490), long_error.substr(0, 490)},
    };
    for (auto& c : cases) {
        upload_server::Server s;
        s.add_account("acme-books", TOKEN);
        s.add_fault(c.fault);
        s.start();
        testing::FakeClock fake;
        Log quiet;
        testing::MemoryLog lines(quiet);
        Api a(s.url(), TOKEN, quiet, REQUEST_TIMEOUT, fake);
        try {
            a.call("POST", "sync/start", START);
            // The fault covers the first request alone, so a client that wrongly retried would
            // succeed and end up here.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const UploadRejected& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            EXPECT_EQ(e.refusal(), c.refusal) << c.name;
            EXPECT_FALSE(e.unreachable()) << c.name;
        }
        EXPECT_EQ(s.requests().size(), 1u) << c.name;
        EXPECT_TRUE(fake.sleeps().empty()) << c.name;
        EXPECT_TRUE(lines.messages().empty()) << c.name;
    }
}

TEST_F(ApiTest, NoAnswerIsUnreachable) {
    // The first two requests get no answer and the third succeeds, so the waits are 10 and 20 s,
    // the same start as for a 503.
    server.add_fault(Fault::dropped("start", 1, false, 2));
    auto a = api();
    EXPECT_EQ(a.call("POST", "sync/start", START)["session"], "0b7e3f52-6a1c-4d2e-9f00-1234567890ab");
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20}));
    auto warned = warnings();
    ASSERT_EQ(warned.size(), 2u);
    // Compares the beginning only, since the reason after it comes from the failed connection and
    // is not fixed by this test.
    EXPECT_EQ(warned[0].rfind("POST sync/start failed (cannot reach the server: ", 0), 0u) << warned[0];

    // Nobody listening at all.
    int port = server.port();
    server.stop();
    // The fixture's clock already holds the two waits from above; a new one starts empty.
    testing::FakeClock fake;
    Api gone("http://127.0.0.1:" + std::to_string(port), TOKEN, log, REQUEST_TIMEOUT, fake);
    try {
        gone.call("POST", "sync/start", START);
        ADD_FAILURE() << "no failure";
    } catch (const UploadError& e) {
        EXPECT_TRUE(e.unreachable());
        // Eight attempts, the same limit as for 503 answers.
        EXPECT_EQ(std::string(e.what()).rfind("POST sync/start failed 8 times: cannot reach the server: ", 0), 0u)
            << e.what();
    }
    // Seven waits adding up to 300 s, which pass on the fake clock.
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{10, 20, 30, 60, 60, 60, 60}));
}

// The calls of one client share one connection, a refusal's included; a server that closes
// the connection after every answer costs a new one per call, and no failure or wait.
TEST_F(ApiTest, TheCallsOfAClientShareOneConnection) {
    // Both modes make the same calls and expect the same results; the number of connections is the
    // one difference.
    for (bool keep_alive : {true, false}) {
        upload_server::Server s;
        s.add_account("acme-books", TOKEN);
        s.set_keep_alive(keep_alive);
        s.start();
        testing::FakeClock fake;
        Log quiet;
        testing::MemoryLog lines(quiet);
        Api a(s.url(), TOKEN, quiet, REQUEST_TIMEOUT, fake);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a.call("POST", "sync/start", START)["session"], "0b7e3f52-6a1c-4d2e-9f00-1234567890ab");
        }
        // A refusal placed between successes: the call after it must still find the connection
        // usable.
        EXPECT_THROW(a.call("POST", "sync/start", Json::object()), UploadRejected);
        EXPECT_EQ(a.call("POST", "sync/start", START)["session"], "0b7e3f52-6a1c-4d2e-9f00-1234567890ab");
        EXPECT_EQ(s.requests().size(), 5u);
        // Three successes, a refusal and one more success make five requests: over one connection
        // with keep-alive, over five without.
        EXPECT_EQ(a.connections(), keep_alive ? 1 : 5) << "keep-alive " << keep_alive;
        EXPECT_TRUE(fake.sleeps().empty());
        EXPECT_TRUE(lines.messages().empty());
    }
}

TEST_F(ApiTest, SuccessAnswerThatIsNotJsonIsNotRetried) {
    // The last one is a string that never ends: the JSON reader's own message would quote all
    // of it.
    const std::vector<std::string> answers = {"<html>welcome SECRET</html>", "{\"a\": \"SECRET \xff\"}",
                                              "{\"a\": \"SECRET " + std::string(5000, 'x')};
    // One bad answer per call, in order. If a call were retried, it would use up the answer meant
    // for the next one and the request count at the end would not match.
    for (std::size_t i = 0; i < answers.size(); ++i)
        server.add_fault(Fault::odd_answer("start", static_cast<int>(i) + 1, answers[i]));
    auto a = api();
    for (auto& answer : answers) {
        try {
            a.call("POST", "sync/start", START);
            ADD_FAILURE() << answer.substr(0, 40) << ": no failure";
        } catch (const UploadError& e) {
            // The request itself succeeded, so a bad body must surface as a parse error and not as
            // an upload failure, which callers could take for a refusal or an unreachable server.
            ADD_FAILURE() << answer.substr(0, 40) << ": an upload error: " << e.what();
        } catch (const nlohmann::json::parse_error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("the answer to POST sync/start is not JSON"), std::string::npos) << what;
            // The message must name the call without quoting the answer, whose content could
            // otherwise reach whatever shows or logs the exception.
            EXPECT_EQ(what.find("SECRET"), std::string::npos) << what.substr(0, 200);
            // The third answer is over 5000 characters long, so this bound fails if the message
            // carries the unread text along.
            EXPECT_LT(what.size(), 200u);
        }
    }
    // Three answers, three requests: no call was repeated.
    EXPECT_EQ(server.requests().size(), answers.size());
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace orvane
