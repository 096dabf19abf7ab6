// The HTTP layer against a scripted server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "orvane/http/client.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"

namespace orvane {
namespace {

using testing::FakeClock;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

http::Failure failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const http::Failure& e) {
        return e;
    }
    return http::Failure(http::FailureKind::other, "no failure");
}

http::Options timeout_of(double seconds) {
    http::Options options;
    options.timeout = seconds;
    return options;
}

std::string big_body(std::size_t size) {
    std::string body(size, ' ');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
}

TEST(Http, SendsTheRequestAsGivenAndReturnsTheAnswer) {
    ScriptedAnswer answer;
    answer.headers = {{"X-Answer", "yes"}};
    answer.content_type = "text/plain";
    answer.body = "the answer";
    ScriptedServer server({answer});

    http::Request request{"POST", server.url("/some/path?x=1"), {{"X-One", "1"}, {"Content-Type", "text/xml"}},
                          std::string("body\0with nul", 13)};
    http::Response response = http::send(request, {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.body, "the answer");
    EXPECT_EQ(response.header("x-answer"), "yes");
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_EQ(response.header("missing"), std::nullopt);

    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/some/path");
    EXPECT_EQ(got[0].body, std::string("body\0with nul", 13));
    EXPECT_EQ(got[0].header("X-One"), "1");
    EXPECT_EQ(got[0].header("Content-Type"), "text/xml");
    EXPECT_EQ(got[0].header("Content-Length"), "13");
    EXPECT_EQ(got[0].header("Expect"), "");
}

TEST(Http, SendsNoContentTypeOfItsOwnAndGetsWithoutBody) {
    ScriptedServer server;
    http::send({"POST", server.url(), {}, "x"}, {});
    http::send({"GET", server.url("/g"), {{"Accept", "*/*"}}, ""}, {});
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Content-Type"), "");
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].path, "/g");
    EXPECT_EQ(got[1].body, "");
}

TEST(Http, ErrorStatusesAreAnswersWithReasonAndBody) {
    struct Case {
        int status;
        const char* reason;
    } cases[] = {{500, "Internal Server Error"}, {503, "Service Unavailable"}, {404, "Not Found"}, {409, "Conflict"}};
    for (const Case& c : cases) {
        ScriptedAnswer answer;
        answer.status = c.status;
        answer.body = "error body " + std::to_string(c.status);
        ScriptedServer server({answer});
        http::Response response = http::send({"POST", server.url(), {}, "x"}, {});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason) << c.status;
        EXPECT_EQ(response.body, answer.body) << c.status;
        EXPECT_FALSE(response.success());
    }
}

TEST(Http, FailuresWithoutAnAnswerNameTheirKind) {
    int port = ScriptedServer::closed_port();
    http::Failure refused = failure_of([&] { http::send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "x"}, {}); });
    EXPECT_EQ(refused.kind(), http::FailureKind::refused) << refused.what();
    EXPECT_NE(std::string(refused.what()).find("connection refused: "), std::string::npos) << refused.what();
    EXPECT_FALSE(refused.description().empty());

    ScriptedAnswer stall;
    stall.stall = 30;
    ScriptedServer stalling({stall});
    http::Failure timed_out = failure_of([&] { http::open({"POST", stalling.url(), {}, "x"}, timeout_of(0.3)); });
    EXPECT_EQ(timed_out.kind(), http::FailureKind::timed_out) << timed_out.what();
    EXPECT_EQ(std::string(timed_out.what()), "timed out: no data for 0.3 seconds");

    http::Failure bad_url = failure_of([&] { http::send({"POST", "nope://x", {}, ""}, {}); });
    EXPECT_EQ(bad_url.kind(), http::FailureKind::other) << bad_url.what();

    // A server that takes the request and hangs up without an answer, with FIN or RST; a
    // host name that cannot exist (RFC 6761 keeps ".invalid" unresolvable).
    testing::HangUpServer closing(false), resetting(true);
    struct Case {
        const char* name;
        std::string url;
        http::FailureKind kind;
        const char* kind_name;
    } cases[] = {
        {"closed without an answer", closing.url(), http::FailureKind::reset, "connection reset: "},
        {"reset without an answer", resetting.url(), http::FailureKind::reset, "connection reset: "},
        {"no such host", "http://orvane-test.invalid/", http::FailureKind::name_not_resolved, "name not resolved: "},
    };
    for (const Case& c : cases) {
        http::Failure failure = failure_of([&] { http::send({"POST", c.url, {}, "x"}, timeout_of(10)); });
        EXPECT_EQ(failure.kind(), c.kind) << c.name << ": " << failure.what();
        EXPECT_EQ(std::string(failure.what()).rfind(c.kind_name, 0), 0u) << c.name << ": " << failure.what();
        EXPECT_FALSE(failure.description().empty()) << c.name;
    }
    EXPECT_EQ(closing.connections(), 1);
    EXPECT_EQ(resetting.connections(), 1);
}

TEST(Http, ABodyShorterThanItsLengthIsAFailureAfterTheBytesThatCame) {
    for (bool chunked : {false, true}) {
        ScriptedAnswer answer;
        answer.body = big_body(100000);
        answer.splits = {30000};
        answer.cut_at = 60000;
        answer.chunked = chunked;
        ScriptedServer server({answer, answer});

        http::Failure whole = failure_of([&] { http::send({"POST", server.url(), {}, ""}, {}); });
        EXPECT_EQ(whole.kind(), http::FailureKind::cut_short) << whole.what() << (chunked ? " chunked" : "");

        http::BodyStream stream = http::open({"POST", server.url(), {}, ""}, {});
        EXPECT_EQ(stream.status(), 200);
        std::string got;
        char buffer[8192];
        http::Failure pulled = failure_of([&] {
            while (std::size_t n = stream.read(buffer, sizeof buffer)) got.append(buffer, n);
        });
        EXPECT_EQ(pulled.kind(), http::FailureKind::cut_short) << pulled.what() << (chunked ? " chunked" : "");
        EXPECT_EQ(got, answer.body.substr(0, 60000));
        EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u) << "closed after the failure";
    }
}

TEST(Http, ShownAddressesHoldNoUserOrPassword) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://ravi:s3cret@localhost:9000", "http://localhost:9000"},
        {"https://ravi:s3cret@ch.example.net:8443/?x=1", "https://ch.example.net:8443/?x=1"},
        {"http://ravi@localhost", "http://localhost"},
        {"http://a:b@c@localhost/path@x", "http://localhost/path@x"},  // the last @ before the path
        {"ravi:s3cret@localhost:9000", "localhost:9000"},               // no scheme: libcurl's http
        {"http://localhost:9000/x?user=a@b", "http://localhost:9000/x?user=a@b"},
        {"http://[::1]:9000#a@b", "http://[::1]:9000#a@b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(http::shown_url(c.url), c.shown) << c.url;
}

// The waits are counted on a clock the test moves: the server moves it on in each pause, the
// caller between its reads, so that a loaded machine can neither make a wait look longer nor
// cost the test real seconds.
TEST(Http, ALongAnswerThatKeepsArrivingNeverTimesOut) {
    // Eight pauses of 4 s: the whole answer takes 32 s, far past the time-out of 5 s; no wait does.
    FakeClock clock;
    ScriptedAnswer answer;
    answer.body = big_body(9000);
    for (std::size_t s = 1000; s < 9000; s += 1000) answer.splits.push_back(s);
    answer.pause = 4;
    answer.pause_clock = &clock;
    ScriptedServer server({answer, answer, answer});
    http::Options options = timeout_of(5);
    options.clock = &clock;
    const double started = clock.monotonic();
    EXPECT_EQ(http::send({"POST", server.url(), {}, ""}, options).body, answer.body);
    EXPECT_EQ(clock.monotonic() - started, 32.0) << "every pause was counted on the test's clock";

    // Pulled: time the caller spends between reads is not a wait for data, however long.
    http::BodyStream stream = http::open({"POST", server.url(), {}, ""}, options);
    std::string got;
    char buffer[500];
    while (std::size_t n = stream.read(buffer, sizeof buffer)) {
        got.append(buffer, n);
        clock.advance(9);
    }
    EXPECT_EQ(got, answer.body);

    // And the clock is what the time-out goes by: with an answer that never comes and the
    // clock running fast, a time-out of an hour fails at the client's next look at the clock
    // (within a real second), where the real hour would outlast the test's own time limit.
    ScriptedAnswer never;
    never.stall = 600;  // cut short when the server stops
    ScriptedServer silent({never});
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            clock.advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    http::Options an_hour = timeout_of(3600);
    an_hour.clock = &clock;
    http::Failure failure = failure_of([&] { http::send({"POST", silent.url(), {}, ""}, an_hour); });
    ticking = false;
    ticker.join();
    EXPECT_EQ(failure.kind(), http::FailureKind::timed_out) << failure.what();
}

TEST(Http, AnAnswerBelowTheFloorOnItsRateFailsFromItsFirstByteOn) {
    // Every pause, stall and gap between reads is counted on the test's clock, so a loaded
    // machine that runs the server's thread late changes no rate the client sees.
    FakeClock clock;
    http::Options floor = timeout_of(3);
    floor.min_rate = 2000;
    floor.slow_for = 0.5;
    floor.clock = &clock;
    auto pieces = [&](std::size_t size, std::size_t piece, double pause) {
        ScriptedAnswer answer;
        answer.body = big_body(size);
        for (std::size_t s = piece; s < size; s += piece) answer.splits.push_back(s);
        answer.pause = pause;
        answer.pause_clock = &clock;
        return answer;
    };
    auto pulled = [&](const std::string& url, std::size_t read_size, double between_reads) {
        http::BodyStream stream = http::open({"POST", url, {}, ""}, floor);
        std::string got;
        std::vector<char> buffer(read_size);
        while (std::size_t n = stream.read(buffer.data(), buffer.size())) {
            got.append(buffer.data(), n);
            clock.advance(between_reads);
        }
        return got;
    };

    // 20 bytes every 0.05 s, 400 a second: no wait is near the time-out, and the whole answer
    // would take 10 s.
    ScriptedAnswer trickle = pieces(4000, 20, 0.05);
    ScriptedServer trickling({trickle});
    for (bool whole : {true, false}) {
        const double started = clock.monotonic();
        http::Failure slow = failure_of([&] {
            if (whole) {
                http::send({"POST", trickling.url(), {}, ""}, floor);
            } else {
                pulled(trickling.url(), 100000, 0);
            }
        });
        const double took = clock.monotonic() - started;
        EXPECT_EQ(slow.kind(), http::FailureKind::too_slow) << slow.what();
        EXPECT_EQ(std::string(slow.what()).rfind("too slow: fewer than 2000 bytes a second for 0.5 seconds, after ", 0), 0u)
            << slow.what();
        EXPECT_GE(took, 0.5) << whole;
        EXPECT_LT(took, 2.0) << whole;
    }

    // Silent for 1.5 s before its headers (within the time-out), then 10000 bytes a second:
    // the floor starts with the first byte.
    ScriptedAnswer thinking = pieces(5000, 1000, 0.1);
    thinking.stall = 1.5;
    ScriptedServer computing({thinking});
    EXPECT_EQ(http::send({"POST", computing.url(), {}, ""}, floor).body, thinking.body);

    // The same rate read by a caller who takes 0.3 s over every 500 bytes, 1700 bytes a
    // second in all: time between reads is the caller's.
    ScriptedAnswer steady = pieces(3000, 1000, 0.1);
    ScriptedServer serving({steady});
    EXPECT_EQ(pulled(serving.url(), 500, 0.3), steady.body);
}

TEST(Http, APulledBodyArrivesWholeInAnyPieces) {
    ScriptedAnswer answer;
    answer.body = big_body(5 << 20);
    for (std::size_t s = 1; s < answer.body.size(); s = s * 3 + 17) answer.splits.push_back(s);
    for (bool chunked : {false, true}) {
        answer.chunked = chunked;
        ScriptedServer server({answer});
        http::BodyStream stream = http::open({"POST", server.url(), {}, ""}, {});
        std::string got;
        std::vector<char> buffer(1 << 20);
        std::size_t sizes[] = {1, 7, 65536, 1 << 20};
        for (std::size_t k = 0;; ++k) {
            std::size_t n = stream.read(buffer.data(), sizes[k % 4]);
            if (n == 0) break;
            EXPECT_LE(n, sizes[k % 4]);
            got.append(buffer.data(), n);
        }
        EXPECT_EQ(got.size(), answer.body.size());
        EXPECT_TRUE(got == answer.body) << (chunked ? "chunked" : "with length");
    }
}

TEST(Http, AStreamClosedEarlyClosesTheConnection) {
    ScriptedAnswer answer;
    answer.body = big_body(64 << 20);
    for (std::size_t s = 65536; s < answer.body.size(); s += 65536) answer.splits.push_back(s);
    ScriptedServer server({answer});
    {
        http::BodyStream stream = http::open({"POST", server.url(), {}, ""}, {});
        char buffer[1000];
        EXPECT_GT(stream.read(buffer, sizeof buffer), 0u);
    }
    ASSERT_TRUE(server.wait_finished(1));
    auto outcome = server.outcomes().at(0);
    EXPECT_TRUE(outcome.client_closed);
    EXPECT_LT(outcome.bytes_sent, answer.body.size());
}

TEST(Http, EveryRequestOpensItsOwnConnection) {
    ScriptedServer server;
    for (int i = 0; i < 3; ++i) http::send({"POST", server.url(), {}, "x"}, {});
    auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].remote_port, got[1].remote_port);
    EXPECT_NE(got[1].remote_port, got[2].remote_port);
    EXPECT_NE(got[0].remote_port, got[2].remote_port);
}

TEST(Http, HttpsChecksTheCertificateAndTheHostName) {
    const std::string tls = std::string(ORVANE_SOURCE_DIR) + "/tests/data/tls/";
    ScriptedAnswer answer;
    answer.body = "secret";
    ScriptedServer loopback({answer}, testing::ServerTls{tls + "loopback.pem", tls + "loopback.key"});
    ScriptedServer elsewhere({answer}, testing::ServerTls{tls + "elsewhere.pem", tls + "elsewhere.key"});

    http::Options trusted;
    trusted.ca_file = tls + "ca.pem";
    EXPECT_EQ(http::send({"GET", loopback.url(), {}, ""}, trusted).body, "secret");

    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
    } cases[] = {
        {"a test authority is not among the system's roots", loopback.url(), ""},
        {"a certificate for another host name", elsewhere.url(), tls + "ca.pem"},
        {"a CA file that does not exist", loopback.url(), tls + "missing.pem"},
    };
    for (const Case& c : cases) {
        http::Options options;
        options.ca_file = c.ca_file;
        http::Failure failure = failure_of([&] { http::send({"GET", c.url, {}, ""}, options); });
        EXPECT_EQ(failure.kind(), http::FailureKind::tls) << c.name << ": " << failure.what();
    }
    // Refused before any request was made.
    EXPECT_EQ(loopback.received().size(), 1u);
    EXPECT_TRUE(elsewhere.received().empty());
}

}  // namespace
}  // namespace orvane
