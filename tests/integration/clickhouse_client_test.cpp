// The ClickHouse client against real servers on loopback: a scripted server that records
// the exact requests, and the ClickHouse front over chDB with its fault switches for the
// retry schedules (the waits go through a FakeClock and are checked, never spent).
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zstd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

namespace {

using orvane::ClickHouse;
using orvane::testing::ChFront;
using orvane::testing::FakeClock;

// A server that answers every request with a fixed status and body and keeps what it got.
class ScriptedServer {
public:
    // The target is the raw request target, query string still encoded, so tests can compare the
    // exact encoding. Headers keep the name spelling the server handed over.
    struct Seen {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // The port is bound here, before the thread starts, so url() is valid as soon as the
    // constructor returns. A client that connects before listen_after_bind begins accepting waits
    // in the socket's backlog.
    explicit ScriptedServer(int status = 200, std::string answer = "") : status_(status), answer_(std::move(answer)) {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on the server's own threads while the test reads through
                // seen(), so both take the mutex. The request is stored before the answer is
                // filled in; once a client call has returned, its request is in the list.
                std::lock_guard lock(mutex_);
                Seen s{req.target, {}, req.body};
                for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
                seen_.push_back(std::move(s));
            }
            res.status = status_;
            res.set_content(answer_, "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return; without it the join would wait forever. Without the
    // join, destroying a running std::thread would end the program, and a handler could still
    // touch seen_ while it is being destroyed.
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so a test can index and iterate over it while later
    // requests are added. It is a snapshot: call it again to see newer requests.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    int status_;
    std::string answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Compares names with their case and returns the first match. The marker for a missing header
// differs from an empty value, and lets a test expect absence with the same EXPECT_EQ it uses for
// a value.
std::string header(const ScriptedServer::Seen& s, const std::string& name) {
    for (const auto& [k, v] : s.headers)
        if (k == name) return v;
    return "<absent>";
}

// Plain JSON-lines bodies, so that a test can read the bytes sent; compression has tests of
// its own.
orvane::Settings settings_for(const std::string& url, std::int64_t chunk = 20000, std::string database = "tally",
                              orvane::Compression compression = orvane::Compression::off) {
    // The password has an ampersand and a space on purpose: both would change if it were
    // URL-encoded, so finding it unchanged in the header shows that it is sent as it is.
    return orvane::settings::make({.clickhouse_url = url,
                         .clickhouse_user = "loader",
                         .clickhouse_password = "p&ss word",
                         .clickhouse_database = database,
                         .insert_chunk = chunk,
                         .clickhouse_compression = compression});
}

// A streamed frame does not record its size, so it is read as a stream.
std::string unzstd(const std::string& data) {
    // The deleter is a plain function pointer, so the stream is freed on each of the return paths
    // below.
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string out;
    char buffer[65536];
    // Holds what ZSTD_decompressStream returned last: 0 means that a frame is fully decoded and
    // flushed. It starts at 1 so that the loop also runs for empty input, which then ends as a
    // frame cut short and not as an empty success.
    std::size_t left = 1;
    // Used-up input is not enough to stop, since one call fills at most 64 KiB and the decoder may
    // still hold output; the loop goes on until it reports 0 as well.
    while (in.pos < in.size || left != 0) {
        ZSTD_outBuffer o{buffer, sizeof buffer, 0};
        left = ZSTD_decompressStream(stream.get(), &o, &in);
        // Errors come back as text in place of the data, so a failed comparison in a test prints
        // the cause.
        if (ZSTD_isError(left)) return "<not zstd: " + std::string(ZSTD_getErrorName(left)) + ">";
        out.append(buffer, o.pos);
        // No output, no input left and an unfinished frame: another call could make no progress,
        // so the loop would never end without this return.
        if (o.pos == 0 && in.pos == in.size && left != 0) return "<a zstd frame cut short>";
    }
    return out;
}

// Rows follow the column order that the insert tests expect: company, name, parent, guid,
// alter_id, is_active. Row 8 is "Co", "Type 8", "Sales", "g8", 8, 1. The alter_id counts up from 0
// without repeats, so sorting by it gives one fixed order.
orvane::Rows voucher_types(int n) {
    orvane::Rows rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({std::string("Co"), "Type " + std::to_string(i), std::string("Sales"), "g" + std::to_string(i),
                        std::int64_t{i}, std::int64_t{1}});
    }
    return rows;
}

TEST(ClickHouseRequests, StatementInTheBodyDataWithTheStatementInTheUrl) {
    ScriptedServer server(200, "42\n");
    orvane::Log log;
    FakeClock clock;
    // The space in the database name shows up as a plus sign in the targets below, which proves
    // that the parameter is encoded.
    ClickHouse ch(settings_for(server.url(), 20000, "my db"), log, clock);

    // The server answers "42\n"; scalar gives the value without the line end.
    EXPECT_EQ(ch.scalar("SELECT count() FROM t"), "42");
    // The second argument decides the form of the request: with data, the data takes the body and
    // the statement moves to the query parameter; without it, the statement itself is the body.
    ch.execute("INSERT INTO t FORMAT JSONEachRow", std::string("{\"a\": 1}"));

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/?database=my+db");
    EXPECT_EQ(seen[0].body, "SELECT count() FROM t");
    EXPECT_EQ(seen[1].target, "/?database=my+db&query=INSERT+INTO+t+FORMAT+JSONEachRow");
    EXPECT_EQ(seen[1].body, "{\"a\": 1}");
    for (const auto& s : seen) {
        EXPECT_EQ(header(s, "X-ClickHouse-User"), "loader");
        EXPECT_EQ(header(s, "X-ClickHouse-Key"), "p&ss word");
    }
}

// The raw bytes of one request. cpp-httplib's server drops headers with empty values, so
// this reads the socket itself.
class RawCapture {
public:
    // Port 0, left by the zeroed address, asks the kernel for a free port, and getsockname reads
    // back which one it chose. Listening starts before the thread does, so a client may connect
    // before accept is reached. The thread serves a single connection and then ends.
    RawCapture() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Reading stops once the blank line after the headers and at least 8 bytes of body
            // have arrived; 8 is the length of "SELECT 1", which the test sends. With a shorter
            // body the loop would wait until the client closes or the read fails, so the bound has
            // to follow the statement. The size is checked only after the blank line was found,
            // which keeps substr off a missing position.
            char buf[4096];
            // Enough for the request of the test: headers and a short body.
            while (raw_.find("\r\n\r\n") == std::string::npos || raw_.substr(raw_.find("\r\n\r\n") + 4).size() < 8) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                raw_.append(buf, static_cast<std::size_t>(n));
            }
            // A complete, empty answer: the zero length lets the client finish without waiting for
            // a body, and "Connection: close" tells it not to reuse a connection that is closed
            // right after. The write leaves out the array's terminating zero byte.
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(c, answer, sizeof answer - 1);
            close(c);
        });
    }
    // The thread may have been joined by request() already, hence the check. Otherwise the join
    // waits for accept to return, so a test that builds this object has to connect to it. The
    // listening socket is closed last, when the thread no longer uses it.
    ~RawCapture() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Joining waits for the whole exchange and makes the thread's writes to raw_ visible here,
    // which is why raw_ needs no mutex. Call it once, after the client's request: a second join
    // would throw.
    std::string request() {
        thread_.join();
        return raw_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string raw_;
};

TEST(ClickHouseRequests, EmptyCredentialsAreStillSent) {
    RawCapture server;
    orvane::Log log;
    FakeClock clock;
    ClickHouse ch(orvane::settings::make({.clickhouse_url = server.url(), .clickhouse_user = "", .clickhouse_password = ""}),
                  log, clock);
    ch.execute("SELECT 1");
    std::string raw = server.request();
    // The line breaks on both sides pin a whole header line with nothing after the colon. A
    // missing header, or one with some default user filled in, would not match.
    EXPECT_NE(raw.find("\r\nX-ClickHouse-User:\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nX-ClickHouse-Key:\r\n"), std::string::npos) << raw;
    EXPECT_LT(raw.find("X-ClickHouse-User"), raw.find("X-ClickHouse-Key")) << "user first, then key";
}

TEST(ClickHouseRequests, InsertCutsRowsIntoChunksEachWithItsColumns) {
    ScriptedServer server;
    orvane::Log log;
    FakeClock clock;
    // With chunks of 4, the 9 rows below split into 4, 4 and 1.
    ClickHouse ch(settings_for(server.url(), 4), log, clock);

    ch.insert("voucher_types_stage", orvane::table("voucher_types"), {});
    EXPECT_TRUE(server.seen().empty()) << "no rows, no request";

    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(9));
    EXPECT_EQ(server.seen().size(), 2u) << "the last, short chunk waits for more rows, a statement or flush";
    ch.flush();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // The column list comes from the table's definition, quoted in backticks (%60); spaces become
    // plus signs, and parentheses and commas are percent-encoded.
    const std::string query = "/?database=tally&query=INSERT+INTO+voucher_types_stage+%28%60company%60%2C+%60name%60%2C+"
                              "%60parent%60%2C+%60guid%60%2C+%60alter_id%60%2C+%60is_active%60%29+FORMAT+JSONEachRow";
    const std::vector<int> rows_per_request = {4, 4, 1};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].target, query) << "request " << i;
        // Newlines separate rows and none follows the last, so n rows hold n - 1 of them: 3, 3 and
        // 0 here.
        EXPECT_EQ(std::count(seen[i].body.begin(), seen[i].body.end(), '\n'), rows_per_request[i] - 1) << "request " << i;
    }
    EXPECT_EQ(seen[2].body,
              "{\"company\": \"Co\", \"name\": \"Type 8\", \"parent\": \"Sales\", \"guid\": \"g8\", \"alter_id\": 8, "
              "\"is_active\": 1}");
}

// Each chunk is a body of its own, compressed whole (one zstd frame, one gzip stream) and
// named by its Content-Encoding; the statement in the URL is the same.
TEST(ClickHouseRequests, InsertBodiesAreCompressedAsTheSettingsSay) {
    const std::string query = "/?database=tally&query=INSERT+INTO+voucher_types_stage+%28%60company%60%2C+%60name%60%2C+"
                              "%60parent%60%2C+%60guid%60%2C+%60alter_id%60%2C+%60is_active%60%29+FORMAT+JSONEachRow";
    const std::string last = "{\"company\": \"Co\", \"name\": \"Type 8\", \"parent\": \"Sales\", \"guid\": \"g8\", "
                             "\"alter_id\": 8, \"is_active\": 1}";
    struct Case {
        const char* name;
        std::optional<orvane::Compression> compression;  // nothing: the default
        std::string encoding;
    };
    for (const Case& c : std::vector<Case>{{"the default", std::nullopt, "zstd"},
                                           {"zstd", orvane::Compression::zstd, "zstd"},
                                           {"gzip", orvane::Compression::gzip, "gzip"},
                                           {"off", orvane::Compression::off, "<absent>"}}) {
        ScriptedServer server;
        orvane::Log log;
        FakeClock clock;
        // No user is given, so the header check at the end of the loop sees the default one. The
        // compression is set on its own line because it may be empty, which leaves the choice to
        // the settings.
        orvane::SettingsValues values{.clickhouse_url = server.url(), .insert_chunk = 4};
        values.clickhouse_compression = c.compression;
        ClickHouse ch(orvane::settings::make(values), log, clock);
        ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(9));
        // insert has sent rows 0 to 7 in two chunks and holds row 8. This call first sends the
        // held row and then its own body, which makes four requests. The body is the same row 8 as
        // ready-made text, so requests 2 and 3 can be compared with one string.
        ch.insert_chunk("voucher_types_stage", "INSERT INTO voucher_types_stage FORMAT JSONEachRow", last);
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 4u) << c.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(header(seen[i], "Content-Encoding"), c.encoding) << c.name << ", request " << i;
            // cpp-httplib's server hands over a gzip body decoded; a zstd one comes as it was sent.
            std::string body = c.encoding == "zstd" ? unzstd(seen[i].body) : seen[i].body;
            // The first three requests come from insert and carry the column list in the URL. The
            // fourth carries the statement passed to insert_chunk, so its target is not compared
            // with this query.
            if (i < 3) {
                EXPECT_EQ(seen[i].target, query) << c.name;
                EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), i < 2 ? 3 : 0) << c.name << ", request " << i;
            }
            if (i >= 2) {
                EXPECT_EQ(body, last) << c.name << ", request " << i;
            }
        }
        if (c.encoding == "zstd") {
            // Checked on the first chunk, whose four similar rows compress well; a single short
            // row might not shrink. Gzip is left out because its body arrives here already
            // decoded.
            EXPECT_LT(seen[0].body.size(), unzstd(seen[0].body).size()) << c.name;
        }
        EXPECT_EQ(header(seen[0], "X-ClickHouse-User"), "orvane") << "the other headers stay";
    }
}

// Rows of many small inserts of a table gather into full chunks; a statement, or flush, sends
// what has gathered first, and discard forgets it.
TEST(ClickHouseRequests, SmallInsertsGatherIntoFullChunks) {
    ScriptedServer server;
    orvane::Log log;
    FakeClock clock;
    ClickHouse ch(settings_for(server.url(), 5), log, clock);
    for (int i = 0; i < 4; ++i) ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
    // An insert without rows, even for another table, does not push out the rows that are waiting:
    // the count below is still 2.
    ch.insert("groups_stage", orvane::table("groups"), {});
    EXPECT_EQ(server.seen().size(), 2u) << "12 rows: two chunks of 5 went out, 2 rows wait";
    ch.execute("SELECT 1");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(std::count(seen[2].body.begin(), seen[2].body.end(), '\n'), 1) << "the 2 rows before the statement";
    EXPECT_EQ(seen[3].body, "SELECT 1");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(std::count(seen[i].body.begin(), seen[i].body.end(), '\n'), 4);
    // Three rows are fewer than the chunk of 5, so all of them are still in the client when
    // discard is called, and the flush after it has nothing to send.
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
    ch.discard();
    ch.flush();
    EXPECT_EQ(server.seen().size(), 4u) << "discarded rows never go out";
}

// Into a real engine: whatever the method, the rows are the same.
TEST(ClickHouseRequests, CompressedInsertsGiveTheSameRows) {
    ChFront front;
    front.query("CREATE TABLE voucher_types_stage (company String, name String, parent String, guid String, "
                "alter_id Int64, is_active UInt8) ENGINE = MergeTree ORDER BY (alter_id, name)");
    orvane::Log log;
    FakeClock clock;
    std::string plain;
    for (auto compression : {orvane::Compression::off, orvane::Compression::gzip, orvane::Compression::zstd}) {
        // Each round starts from an empty table, so the count and the comparison cover only the
        // rows sent with this compression.
        front.query("TRUNCATE TABLE voucher_types_stage");
        ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                              .clickhouse_password = front.options().password,
                                              .clickhouse_database = "default", .insert_chunk = 1000,
                                              .clickhouse_compression = compression}),
                      log, clock);
        auto rows = voucher_types(2500);
        // One name with a three-byte UTF-8 character, quotes and a tab, which the JSON writer has
        // to escape and each compression has to carry through unchanged.
        rows[7][1] = std::string("Stock \xE2\x82\xB9 \"quoted\", tab\there");
        ch.insert("voucher_types_stage", orvane::table("voucher_types"), rows);
        // The 2500 rows go out as 1000, 1000 and 500; the last 500 do not fill a chunk and leave
        // only with this flush.
        ch.flush();
        std::string loaded = front.query("SELECT * FROM voucher_types_stage ORDER BY alter_id FORMAT TSV");
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), '\n'), 2500);
        // The first round runs without compression and sets the reference; the gzip and zstd
        // rounds are compared with it.
        if (plain.empty()) plain = loaded;
        EXPECT_EQ(loaded, plain) << "compression " << static_cast<int>(compression);
    }
}

// One connection for all the requests of a client; a new one only when the server closed
// it (as it does when it stays idle past its keep-alive time-out), which is no failure.
TEST(ClickHouseConnections, OneConnectionServesAClientUntilTheServerClosesIt) {
    ChFront front;
    orvane::Log log;
    orvane::testing::MemoryLog memory{log};
    FakeClock clock;
    ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                          .clickhouse_password = front.options().password,
                                          .clickhouse_database = "default", .insert_chunk = 2}),
                  log, clock);
    ch.execute("CREATE TABLE voucher_types_stage (company String, name String, parent String, guid String, "
               "alter_id Int64, is_active UInt8) ENGINE = MergeTree ORDER BY name");
    // Read after the CREATE TABLE, so the client's own connection is already counted. The
    // difference below then shows only connections opened later.
    long before = front.stat("connections");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch.scalar("SELECT " + std::to_string(i)), std::to_string(i));
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(10));  // five requests
    EXPECT_EQ(front.stat("connections") - before, 1) << "only the stats request's own";
    EXPECT_EQ(ch.connections(), 1);

    EXPECT_GE(front.close_idle(), 1);  // and perhaps a stats request's connection on its way out
    EXPECT_EQ(ch.scalar("SELECT count() FROM voucher_types_stage"), "10");
    // Two rows fill the chunk of 2, so the insert goes out at once and uses the connection that
    // the SELECT before it opened.
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(2));
    EXPECT_EQ(ch.connections(), 2);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list. Together with the empty sleeps this shows that reconnecting neither logs nor
    // waits.
    EXPECT_TRUE(memory.records().empty()) << memory.records().front().message;
    EXPECT_TRUE(clock.sleeps().empty());
}

// The server closes a kept connection after the insert went out: it may have run it, so
// the request is not sent again behind the retry rules' back.
TEST(ClickHouseConnections, AnInsertLostOnAKeptConnectionIsRetriedByTheRules) {
    ChFront front;
    front.query("CREATE TABLE voucher_types_stage (company String, name String, parent String, guid String, "
                "alter_id Int64, is_active UInt8) ENGINE = MergeTree ORDER BY name");
    orvane::Log log;
    orvane::testing::MemoryLog memory{log};
    FakeClock clock;
    ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                          .clickhouse_password = front.options().password,
                                          .clickhouse_database = "default"}),
                  log, clock);
    EXPECT_EQ(ch.scalar("SELECT 1"), "1");  // the connection the insert will go out on
    front.set_faults({{"drop-insert", "1"}});
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
    ch.flush();
    // One wait of 10 s, the first step for an unreachable server: the lost connection went through
    // the retry schedule and was not repaired silently like an idle one.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10}));
    ASSERT_EQ(memory.records().size(), 1u);
    // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
    EXPECT_EQ(memory.records()[0].message.rfind("insert into voucher_types_stage failed (cannot reach ClickHouse: connection reset: ", 0), 0u)
        << memory.records()[0].message;
    // The front counts the dropped attempt and the retry. The table holds 3 rows and not 6, so the
    // rows were loaded once.
    EXPECT_EQ(front.stat("inserts"), 2);
    EXPECT_EQ(front.query("SELECT count() FROM voucher_types_stage"), "3\n");
}

TEST(ClickHouseRequests, ErrorAnswersAndNoAnswers) {
    ChFront front;
    orvane::Log log;
    FakeClock clock;
    ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                .clickhouse_password = front.options().password, .clickhouse_database = "default"}),
                  log, clock);
    // FAIL() returns from the test, so a statement that goes through ends it here.
    // ClickHouseUnreachable is caught ahead of the general ClickHouseError, because the first
    // handler that matches wins.
    try {
        ch.execute("SELECT * FROM missing_table");
        FAIL();
    } catch (const orvane::ClickHouseUnreachable&) {
        FAIL() << "an answer is no unreachable server";
    } catch (const orvane::ClickHouseError& e) {
        // The whole text is compared: HTTP status, code and name, and nothing more of the answer's
        // body.
        EXPECT_STREQ(e.what(), "HTTP 404, Code 60 UNKNOWN_TABLE");
    }

    ClickHouse wrong_key(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                       .clickhouse_password = "guess", .clickhouse_database = "default"}),
                         log, clock);
    try {
        wrong_key.execute("SELECT 1");
        FAIL();
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "HTTP 403, Code 516 AUTHENTICATION_FAILED");
    }

    // The URL is taken while the front still runs. After stop() nothing listens on that port, so
    // the connection is refused and the client has no HTTP answer to report.
    std::string closed = front.url();
    front.stop();
    ClickHouse gone(orvane::settings::make({.clickhouse_url = closed}), log, clock);
    try {
        gone.execute("SELECT 1");
        FAIL();
    } catch (const orvane::ClickHouseUnreachable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot reach ClickHouse: connection refused: ", 0), 0u) << e.what();
    }
}

// ClickHouse's error text quotes the statement or the rows it could not take, and those can
// hold a parenthesised upper-case word of their own ("ABC (INDIA) Pvt Ltd"); the name is the
// one ClickHouse ends its message with. Nothing else of the body reaches the message.
TEST(ClickHouseRequests, TheErrorNameIsTheOneAtTheEndOfTheBody) {
    ChFront front;
    orvane::Log log;
    FakeClock clock;
    ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                .clickhouse_password = front.options().password, .clickhouse_database = "default"}),
                  log, clock);
    ch.execute("CREATE TABLE parties (company String, n Int64, d Date32) ENGINE = MergeTree ORDER BY company");
    const std::string insert = "INSERT INTO parties (`company`, `n`, `d`) FORMAT JSONEachRow";
    struct Case {
        const char* name;
        std::string sql;
        std::optional<std::string> data;
        std::string message;
    };
    // Each case puts "(INDIA)" into text that the error may quote. Taking the first upper-case
    // word in parentheses would report INDIA in place of the real name. The last case has no data,
    // so its statement travels in the body.
    const std::vector<Case> cases = {
        {"a row quoted in a parse error", insert, "{\"company\": \"ABC (INDIA) Pvt Ltd\", \"n\": \"x (INDIA)\", \"d\": \"2024-01-01\"}",
         "HTTP 400, Code 27 CANNOT_PARSE_INPUT_ASSERTION_FAILED"},
        {"a value quoted in a date error", insert, "{\"company\": \"ABC (INDIA) Pvt Ltd\", \"n\": 1, \"d\": \"ABC (INDIA)\"}",
         "HTTP 400, Code 38 CANNOT_PARSE_DATE"},
        {"the statement quoted", "SELECT * FROM parties WHERE company = '(INDIA)' AND missing_column = 1", std::nullopt,
         "HTTP 404, Code 47 UNKNOWN_IDENTIFIER"},
    };
    for (const auto& c : cases) {
        try {
            ch.execute(c.sql, c.data);
            // Unlike FAIL(), this records the failure and goes on, so the remaining cases still
            // run.
            ADD_FAILURE() << c.name << ": the statement went through";
        } catch (const orvane::ClickHouseError& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
    // The same through an insert's retries: every attempt's message is the code and the name.
    try {
        ch.insert_chunk("parties", insert, *cases[0].data);
        FAIL() << "the insert went through";
    } catch (const orvane::ClickHouseError& e) {
        // An answered failure is retried even when the rows themselves are at fault, and the third
        // one ends it. The final message adds the table and the number of attempts to the last
        // error.
        EXPECT_STREQ(e.what(), "insert into parties failed 3 times: HTTP 400, Code 27 CANNOT_PARSE_INPUT_ASSERTION_FAILED");
    }
    EXPECT_EQ(front.query("SELECT count() FROM parties"), "0\n");
}

// The retry schedules, against the front's fault switches: a dropped connection is a failure
// to reach the server, a 500 or 503 an answered failure.
using Faults = std::vector<std::pair<std::string, std::string>>;

// Both ends are included: drops(1, 7) makes the front drop inserts 1 to 7 and let the eighth
// through. The same switch name repeats, which is why Faults is a list of pairs and not a map.
Faults drops(int from, int to) {
    Faults f;
    for (int i = from; i <= to; ++i) f.emplace_back("drop-insert", std::to_string(i));
    return f;
}

// GoogleTest builds a new fixture for each test, so the front's insert numbers, the recorded waits
// and the log start afresh and the fault positions can be counted from 1.
class ClickHouseRetries : public ::testing::Test {
protected:
    void SetUp() override {
        front.query("CREATE TABLE voucher_types_stage (company String, name String, parent String, guid String, "
                    "alter_id Int64, is_active UInt8) ENGINE = MergeTree ORDER BY name");
    }
    ClickHouse client() {
        return ClickHouse(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                        .clickhouse_password = front.options().password,
                                        .clickhouse_database = "default"}),
                          log, clock);
    }
    // Keeps the warnings in the order they were logged; records of other levels do not disturb the
    // counts.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : memory.records())
            if (r.level == orvane::LogLevel::warning) out.push_back(r.message);
        return out;
    }

    ChFront front;
    orvane::Log log;
    // Built from log, so it has to stay declared after it: members are initialised in declaration
    // order.
    orvane::testing::MemoryLog memory{log};
    FakeClock clock;
};

TEST_F(ClickHouseRetries, SevenUnreachableFailuresThenSuccess) {
    front.set_faults(drops(1, 7));
    ClickHouse ch = client();
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
    ch.flush();
    // The waits grow from 10 to 30 and then stay at 60. They add up to 300 s, which the fake clock
    // only records.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20, 30, 60, 60, 60, 60}));
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("insert into voucher_types_stage failed (cannot reach ClickHouse: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("), retrying in 10 s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[6].find("), retrying in 60 s"), std::string::npos) << lines[6];
    EXPECT_EQ(front.query("SELECT count() FROM voucher_types_stage"), "3\n");
}

TEST_F(ClickHouseRetries, TheEighthUnreachableFailureGivesUp) {
    // One drop more than there are waits: the eighth failure throws at once, without another wait
    // or warning. That leaves 7 waits and 7 warnings for 8 inserts.
    front.set_faults(drops(1, 8));
    ClickHouse ch = client();
    try {
        ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
        ch.flush();
        FAIL() << "the insert went through";
    } catch (const orvane::ClickHouseUnreachable&) {
        FAIL() << "giving up is the general kind";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("insert into voucher_types_stage failed 8 times: cannot reach ClickHouse: ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20, 30, 60, 60, 60, 60}));
    EXPECT_EQ(warnings().size(), 7u);
    EXPECT_EQ(front.stat("inserts"), 8);
}

TEST_F(ClickHouseRetries, AnsweredFailuresGiveUpAtTheThird) {
    // The value names the insert and the status to answer with: "1:503" answers the first insert
    // with 503. The final message reports the last failure, not the first.
    front.set_faults({{"fail-insert", "1:503"}, {"fail-insert", "2:500"}, {"fail-insert", "3:500"}});
    ClickHouse ch = client();
    try {
        ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
        ch.flush();
        FAIL() << "the insert went through";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "insert into voucher_types_stage failed 3 times: HTTP 500, Code 1001 STD_EXCEPTION");
    }
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 10}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "insert into voucher_types_stage failed (HTTP 503, Code 202 TOO_MANY_SIMULTANEOUS_QUERIES), "
                              "retrying in 5 s",
                              "insert into voucher_types_stage failed (HTTP 500, Code 1001 STD_EXCEPTION), retrying in 10 s"}));
    EXPECT_EQ(front.query("SELECT count() FROM voucher_types_stage"), "0\n");
}

TEST_F(ClickHouseRetries, TheTwoCountersAreIndependent) {
    // unreachable, answered, unreachable, answered, answered: the answered count reaches 3.
    front.set_faults({{"drop-insert", "1"}, {"fail-insert", "2:503"}, {"drop-insert", "3"}, {"fail-insert", "4:500"},
                      {"fail-insert", "5:500"}});
    ClickHouse ch = client();
    try {
        ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(3));
        ch.flush();
        FAIL() << "the insert went through";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "insert into voucher_types_stage failed 5 times: HTTP 500, Code 1001 STD_EXCEPTION");
    }
    // Each kind steps through its own schedule: drop 10, answer 5, drop 20, answer 10. The fifth
    // attempt is the third answered failure and throws without a wait, while the message counts
    // all 5 attempts.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 5, 20, 10}));
}

TEST_F(ClickHouseRetries, EachChunkStartsWithFreshCounters) {
    // Two answered failures on the first chunk and two on the second: neither gives up.
    front.set_faults({{"fail-insert", "1:500"}, {"fail-insert", "2:500"}, {"fail-insert", "4:500"},
                      {"fail-insert", "5:500"}});
    // Four rows in chunks of 2 make two chunks. Inserts 1 and 2 fail and 3 loads the first; 4 and
    // 5 fail and 6 loads the second. With a shared count, insert 4 would be the third answered
    // failure and give up; the waits, too, start again at 5.
    ClickHouse ch(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                .clickhouse_password = front.options().password, .clickhouse_database = "default",
                                .insert_chunk = 2}),
                  log, clock);
    ch.insert("voucher_types_stage", orvane::table("voucher_types"), voucher_types(4));
    ch.flush();
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 10, 5, 10}));
    EXPECT_EQ(front.query("SELECT count() FROM voucher_types_stage"), "4\n");
}

TEST_F(ClickHouseRetries, OtherStatementsAreNeverRetried) {
    front.set_faults({{"refuse", "1"}});
    long before = front.stat("requests");
    ClickHouse ch = client();
    EXPECT_THROW(ch.execute("SELECT 1"), orvane::ClickHouseUnreachable);
    // The front still refuses, so the missing table never gets an answer of its own and the error
    // is again the unreachable one.
    EXPECT_THROW(ch.execute("SELECT * FROM missing_table"), orvane::ClickHouseUnreachable);
    EXPECT_TRUE(clock.sleeps().empty());
    // Two statements, two requests: each was sent once, and no wait was recorded.
    EXPECT_EQ(front.stat("requests") - before, 2);
}

}  // namespace
