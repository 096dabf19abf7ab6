// orvane-server at the level of its API, as its own process on loopback with a real
// ClickHouse engine behind it: the sequence numbers, every refusal of bad input and what it
// leaves behind, the tokens and pairing codes, the session rules, the bounds on bodies, the
// administrator's commands and a stop by SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "orvane/http/client.h"
#include "orvane/json/writer.h"
#include "orvane/sinks/upload/batch.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/in_process_server.h"
#include "support/row_builder.h"
#include "support/server_process.h"
#include "support/temp_folder.h"

namespace orvane {
namespace {

using orvane::testing::ChFront;
using orvane::testing::FakeClock;
using orvane::testing::InProcessServer;
using orvane::testing::make_row;
using orvane::testing::ServerProcess;
using orvane::testing::TempFolder;
using json = nlohmann::ordered_json;

struct Reply {
    int status = 0;
    std::string body;
    std::string error() const {
        auto j = json::parse(body, nullptr, false);
        return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error: " + body + ")";
    }
};

class ServerApi : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>(home.path() / "server", front.url(), front.options().user,
                                                 front.options().password);
        ASSERT_EQ(server->command({"account", "add", "Acme Books", "--database", "acme"}).status, 0);
        ASSERT_EQ(server->command({"account", "add", "Other", "--database", "other"}).status, 0);
    }
    void serve(std::vector<std::string> args = {}) {
        if (std::find(args.begin(), args.end(), "--takeover-after") == args.end()) {
            args.push_back("--takeover-after");
            args.push_back("1");
        }
        args.push_back("--max-batch-mb");
        args.push_back("1");
        server->start(args);
    }

    // The server in this process on `clock` instead of the program, on the same state folder
    // (so the program's commands read what it did), for the rules that go by quiet time.
    void serve_in_process(Clock& clock, server::ServiceOptions options = {}) {
        in_process = std::make_unique<InProcessServer>(server->data() / "state", front, clock, options);
    }
    int port() const { return in_process ? in_process->port() : server->port(); }

    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const httplib::Headers& headers, const std::string& type = "application/json") {
        if (!ca_file.empty()) {
            // Over HTTPS through the PCs' own HTTP client, trusting the test authority only.
            http::Request request{method, "https://127.0.0.1:" + std::to_string(port()) + "/api/v1/" + path,
                                  {}, body};
            for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
            if (method != "GET") request.headers.emplace_back("Content-Type", type);
            auto answer = http::send(request, {.timeout = 120, .ca_file = ca_file});
            return Reply{answer.status, answer.body};
        }
        httplib::Client client("127.0.0.1", port());
        client.set_read_timeout(120, 0);
        auto res = method == "GET" ? client.Get(("/api/v1/" + path).c_str(), headers)
                                   : client.Post(("/api/v1/" + path).c_str(), headers, body, type.c_str());
        if (!res) return Reply{0, ""};
        return Reply{res->status, res->body};
    }
    Reply pair(const std::string& code, const std::string& device = "PC-1") {
        return send("POST", "pair", json{{"code", code}, {"device", device}}.dump(), {{"Authorization", "Bearer "}});
    }
    std::string paired_token(const std::string& account = "Acme Books", const std::string& device = "PC-1") {
        Reply r = pair(server->pair_code(account), device);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["token"];
    }

    // One sync session of a token, numbered as the client numbers it.
    struct Session {
        ServerApi& t;
        std::string token;
        std::string id = new_session_id();
        int seq = 0;

        httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
        Reply start(std::vector<std::string> companies = {"Acme Traders"}) {
            return t.send("POST", "sync/start", json{{"session", id}, {"companies", companies}, {"client", "test"}}.dump(),
                          auth());
        }
        Reply numbered(const std::string& what, const std::string& body, int number,
                       const std::string& type = "application/json", bool gzip_body = false) {
            auto h = auth();
            h.emplace("X-Sync-Seq", std::to_string(number));
            if (gzip_body) h.emplace("Content-Encoding", "gzip");
            return t.send("POST", "sync/" + id + "/" + what, body, h, type);
        }
        Reply step(const std::string& what, const json& body) { return numbered(what, body.dump(), ++seq); }
        Reply rows(const std::string& table, const std::string& lines) {
            return numbered("rows?table=" + table, gzip(lines), ++seq, "application/x-ndjson", true);
        }
        Reply loaded() { return t.send("GET", "sync/" + id + "/loaded", "", auth()); }
    };
    Session session(const std::string& token) { return Session{*this, token}; }

    static std::string lines(std::string_view table, std::initializer_list<const char*> companies) {
        Rows rows;
        int n = 0;
        for (const char* company : companies) {
            rows.push_back(make_row(table, {{"company", company}, {"name", "Item " + std::to_string(++n)}}));
        }
        return json_lines(table, rows);
    }
    // Loads one company with `n` godowns and finishes, as a whole session.
    void load(const std::string& token, const std::string& company, int n) {
        Session s = session(token);
        ASSERT_EQ(s.start({company}).status, 200);
        ASSERT_EQ(s.step("company/begin", {{"company", company}}).status, 200);
        Rows rows;
        for (int i = 0; i < n; ++i) rows.push_back(make_row("godowns", {{"company", company.c_str()}, {"name", "G" + std::to_string(i)}}));
        ASSERT_EQ(s.rows("godowns", json_lines("godowns", rows)).status, 200);
        ASSERT_EQ(s.step("company/commit", {{"company", company}, {"rows", {{"godowns", n}}}}).status, 200);
        ASSERT_EQ(s.step("finish", json::object()).status, 200);
        ASSERT_EQ(s.step("report", {{"status", "ok"}, {"checks", ""}, {"message", ""}}).status, 200);
    }
    std::string godowns(const std::string& database = "acme") {
        return front.query("SELECT company, name FROM godowns ORDER BY ALL", database);
    }
    std::string runs(const std::string& account = "Acme Books") { return server->command({"runs", account}).out; }

    // Sends `request` on a connection of its own and gives the status line of the answer,
    // read until the server closes the connection.
    std::string raw_exchange(const std::string& request) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "(no connection)";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (n < 0) return "(not closed: " + answer.substr(0, answer.find('\r')) + ")";
        return answer.substr(0, answer.find('\r'));
    }

    // One connection to the server on which requests are sent one after the other, as a
    // client that keeps its connection open sends them.
    class Connection {
    public:
        explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            timeval wait{10, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
        ~Connection() { ::close(fd_); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
        // The next answer: its status line and body ("" and "" when none came).
        std::pair<std::string, std::string> answer() {
            std::size_t end;
            while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
                if (!fill()) return {"", ""};
            std::string head = buffer_.substr(0, end);
            std::size_t length = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos)
                length = std::stoul(head.substr(at + 16));
            while (buffer_.size() < end + 4 + length)
                if (!fill()) return {"", ""};
            std::string body = buffer_.substr(end + 4, length);
            buffer_.erase(0, end + 4 + length);
            return {head.substr(0, head.find('\r')), body};
        }
        // Whether the server closes the connection within 3 seconds, without sending more.
        bool closed_by_server() {
            timeval wait{3, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char byte;
            ssize_t n = ::recv(fd_, &byte, 1, 0);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
        bool connected() const { return connected_; }

    private:
        bool fill() {
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        int fd_;
        bool connected_ = false;
        std::string buffer_;
    };
    static std::string post(const std::string& path, const std::string& token, const std::string& body,
                            const std::string& extra = "") {
        return "POST /api/v1/" + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // Changes the state file behind the server's back, as time would have.
    void age_state(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((server->data() / "state" / "state.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    TempFolder home;
    ChFront front;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<InProcessServer> in_process;  // declared after what it uses: ended first
    std::string ca_file;  // set: requests go over HTTPS, trusting this authority
};

TEST_F(ServerApi, RepeatedNumbersAreAnsweredFromMemoryAndRowsCountedOnce) {
    serve();
    std::string token = paired_token();
    Session s = session(token);
    ASSERT_EQ(s.start().status, 200);
    EXPECT_EQ(s.start().status, 200) << "a retried start is answered as the first";
    ASSERT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    const std::string batch = lines("godowns", {"Acme Traders", "Acme Traders", "Acme Traders"});
    Reply first = s.rows("godowns", batch);
    ASSERT_EQ(first.status, 200) << first.body;
    // The answer was lost on the way: the client sends the same request with the same number.
    Reply again = s.numbered("rows?table=godowns", gzip(batch), s.seq, "application/x-ndjson", true);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    Reply other = s.numbered("rows?table=godowns", gzip(lines("godowns", {"Acme Traders"})), s.seq,
                             "application/x-ndjson", true);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.error(), "X-Sync-Seq 2 was used for another request");
    Reply backwards = s.numbered("company/begin", json{{"company", "Acme Traders"}}.dump(), 1);
    EXPECT_EQ(backwards.status, 409);
    EXPECT_EQ(backwards.error(), "X-Sync-Seq 1 comes after 2");

    // Counted once: the commit of 3 rows goes through, twice, and the 3 rows go live.
    json commit = {{"company", "Acme Traders"}, {"rows", {{"godowns", 3}}}};
    ASSERT_EQ(s.step("company/commit", commit).status, 200);
    EXPECT_EQ(s.numbered("company/commit", commit.dump(), s.seq).status, 200);
    Reply loaded = s.loaded();
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body, "{\"companies\":[]}") << "nothing is live before finish";
    ASSERT_EQ(s.step("finish", json::object()).status, 200);
    EXPECT_EQ(godowns(), "Acme Traders\tItem 1\nAcme Traders\tItem 2\nAcme Traders\tItem 3\n");
    ASSERT_EQ(s.step("report", {{"status", "ok"}, {"checks", "Acme Traders: all good"}, {"message", ""}}).status, 200);
    EXPECT_NE(runs().find("  Acme Traders: all good\n"), std::string::npos) << runs();
    EXPECT_NE(runs().find("rows: godowns 3\n"), std::string::npos) << runs();
}

TEST_F(ServerApi, BadInputIsRefusedWithItsReasonAndLeavesTheSessionForARetry) {
    serve();
    std::string token = paired_token();
    load(token, "Acme Traders", 2);
    const std::string live = godowns();
    Session s = session(token);
    ASSERT_EQ(s.start({"Acme Traders", "Bharat Stores"}).status, 200);
    ASSERT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    struct Case {
        std::string table;
        std::string body;  // gzip-compressed unless `raw`
        bool raw;
        int status;
        std::string error;
    } cases[] = {
        {"godowns", lines("godowns", {"Acme Traders", "Bharat Stores"}), false, 400,
         "rows for godowns: line 2: column 'company' is not the open company"},
        {"godowns", "{\"company\": \"Acme Traders\", \"label\": \"x\"}", false, 400,
         "rows for godowns: line 1 member 2 should be column 'name'"},
        {"godowns", lines("godowns", {"Acme Traders"}) + "\n", false, 400, "a batch has no line feed after its last row"},
        {"nope", lines("godowns", {"Acme Traders"}), false, 400, "no such table: nope"},
        {"godowns", "not gzip at all", true, 400, "the batch is not a whole gzip stream"},
    };
    for (const auto& c : cases) {
        Reply r = c.raw ? s.numbered("rows?table=" + c.table, c.body, ++s.seq, "application/x-ndjson", true)
                        : s.rows(c.table, c.body);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.body.find("Item"), std::string::npos) << "no row value in an answer";
    }
    // The session is intact: the right rows go through and count.
    ASSERT_EQ(s.rows("godowns", lines("godowns", {"Acme Traders"})).status, 200);
    Reply wrong = s.step("company/commit", {{"company", "Acme Traders"}, {"rows", {{"godowns", 5}}}});
    EXPECT_EQ(wrong.status, 409);
    EXPECT_EQ(wrong.error(), "row counts differ for godowns: 5 sent, 1 received");
    ASSERT_EQ(s.step("company/commit", {{"company", "Acme Traders"}, {"rows", {{"godowns", 1}}}}).status, 200);
    Reply early = s.step("finish", json::object());
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.error(), "the company 'Bharat Stores' was announced but neither committed nor kept");
    EXPECT_EQ(godowns(), live) << "nothing reached the live tables";
    Reply missing = s.numbered("finish", "{}", 0);
    EXPECT_EQ(missing.status, 409);

    // Abort: the staging goes, the run is recorded with the PC's message, the live tables stay.
    ASSERT_EQ(s.step("abort", {{"message", "SyncError: Tally went away"}}).status, 200);
    EXPECT_EQ(godowns(), live);
    EXPECT_NE(runs().find("failed        device 1 (PC-1), session " + s.id + "\n  message: SyncError: Tally went away"),
              std::string::npos)
        << runs();
    EXPECT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).error(),
              "this sync session has ended; start a new sync");
}

TEST_F(ServerApi, KeptCompaniesCarryTheirLiveRowsAndSetAsideWhatWasSent) {
    serve();
    std::string token = paired_token();
    load(token, "Acme Traders", 2);
    Session s = session(token);
    ASSERT_EQ(s.start({"Acme Traders", "New Co"}).status, 200);
    ASSERT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    ASSERT_EQ(s.rows("godowns", lines("godowns", {"Acme Traders"})).status, 200);
    Reply kept = s.step("company/keep", {{"company", "Acme Traders"}});
    EXPECT_EQ(kept.body, "{\"vouchers\":0}");
    ASSERT_EQ(s.step("company/begin", {{"company", "New Co"}}).status, 200);
    ASSERT_EQ(s.rows("godowns", lines("godowns", {"New Co"})).status, 200);
    ASSERT_EQ(s.step("company/commit", {{"company", "New Co"}, {"rows", {{"godowns", 1}}}}).status, 200);
    ASSERT_EQ(s.step("finish", json::object()).status, 200);
    EXPECT_EQ(godowns(), "Acme Traders\tG0\nAcme Traders\tG1\nNew Co\tItem 1\n");
}

TEST_F(ServerApi, TokensAreRefusedWhenMissingWrongRevokedOrExpired) {
    serve();
    std::string token = paired_token();
    EXPECT_EQ(token.size(), 43u) << "32 random bytes in URL-safe Base64";
    EXPECT_EQ(session(token).start().status, 200);

    Session none = session("");
    Reply r = send("POST", "sync/start", "{}", {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "the Authorization header is missing");
    EXPECT_EQ(session("not-a-token").start().error(), "this device token is not accepted; pair this PC again");
    // A large body from a stranger is refused by its token: the answer comes after a part of
    // the body only, and the connection is closed.
    EXPECT_EQ(raw_exchange("POST /api/v1/sync/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
                           "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n" +
                           std::string(1000, 'x')),
              "HTTP/1.1 401 Unauthorized");

    std::string second = paired_token("Acme Books", "PC-2");
    auto revoked = server->command({"revoke", "2"});
    EXPECT_EQ(revoked.out, "device 2 (PC-2) revoked\n");
    EXPECT_EQ(session(second).start().error(),
              "the pairing of this PC was revoked by the administrator; pair it again");

    std::string third = paired_token("Other", "PC-3");
    age_state("UPDATE devices SET paired = paired - 181 * 86400, last_seen = 0 WHERE id = 3");
    EXPECT_EQ(session(third).start().error(), "the device token of this PC has expired unused; pair it again");
    auto devices = server->command({"devices", "Acme Books"});
    EXPECT_NE(devices.out.find("PC-2"), std::string::npos);
    EXPECT_NE(devices.out.find("revoked"), std::string::npos);
    EXPECT_EQ(server->log().find(token), std::string::npos) << "tokens are never logged";
}

// A client's connection carries one request after another; only an answer that left a body
// unread ends it, and what was left of that body is never taken for a request.
TEST_F(ServerApi, ConnectionsStayOpenUntilAnAnswerLeavesABodyUnread) {
    serve();
    std::string token = paired_token();
    Connection c(server->port());
    ASSERT_TRUE(c.connected());
    const std::string id = new_session_id();
    c.send(post("sync/start", token, json{{"session", id}, {"companies", {"Acme Traders"}}, {"client", "t"}}.dump()));
    EXPECT_EQ(c.answer().first, "HTTP/1.1 200 OK");
    c.send("GET /api/v1/sync/" + id + "/loaded HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    auto loaded = c.answer();
    EXPECT_EQ(loaded.first, "HTTP/1.1 200 OK");
    EXPECT_EQ(loaded.second, "{\"companies\":[]}");
    // A refusal whose small body was read whole leaves the connection fit for more.
    c.send(post("sync/start", "not-a-token", "{}"));
    EXPECT_EQ(c.answer().first, "HTTP/1.1 401 Unauthorized");
    c.send(post("sync/" + id + "/company/begin", token, json{{"company", "Acme Traders"}}.dump(), "X-Sync-Seq: 1\r\n"));
    EXPECT_EQ(c.answer().first, "HTTP/1.1 200 OK");

    // A large body refused by its token is answered after its head, and the connection ends
    // then, well within the 5 seconds an idle one is kept. What the client sends after the
    // answer, here a whole request of the session (its abort), is never run.
    const std::string smuggled = post("sync/" + id + "/abort", token, json{{"message", "smuggled"}}.dump(),
                                      "X-Sync-Seq: 2\r\n");
    c.send("POST /api/v1/sync/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
           "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n");
    EXPECT_EQ(c.answer().first, "HTTP/1.1 401 Unauthorized");
    c.send(smuggled);
    EXPECT_TRUE(c.closed_by_server());
    // The session is as it was: its next number is still 2, and nothing was aborted.
    Session s = session(token);
    s.id = id;
    s.seq = 1;
    EXPECT_EQ(s.step("company/commit", {{"company", "Acme Traders"}, {"rows", json::object()}}).status, 200);
    EXPECT_EQ(runs().find("smuggled"), std::string::npos) << runs();

    // The same for the session's own request with a body over its bound.
    Connection big(server->port());
    big.send("POST /api/v1/sync/" + id + "/company/begin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
             "\r\nX-Sync-Seq: 3\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_EQ(big.answer().first, "HTTP/1.1 413 Payload Too Large");
    big.send(smuggled);
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_EQ(runs().find("smuggled"), std::string::npos) << runs();
}

// With a certificate and its key the API is served over HTTPS only: a PC that trusts the
// certificate's authority pairs and syncs as over plain HTTP, one that does not fails its
// handshake, plain HTTP gets no answer; files that cannot serve stop the start.
TEST_F(ServerApi, WithACertificateTheApiIsServedOverHttpsOnly) {
    const std::string tls = std::string(ORVANE_SOURCE_DIR) + "/tests/data/tls/";
    for (const auto& [files, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--tls-cert", tls + "missing.pem", "--tls-key", tls + "loopback.key"}, "cannot read " + tls + "missing.pem"},
             {{"--tls-cert", tls + "loopback.pem", "--tls-key", tls + "elsewhere.key"},
              "cannot use the TLS certificate " + tls + "loopback.pem and key " + tls + "elsewhere.key"},
             {{"--tls-cert", tls + "loopback.pem"}, "--tls-cert and --tls-key go together"}}) {
        try {
            server->start(files);
            ADD_FAILURE() << "started with " << files[1];
            server->kill();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }

    serve({"--tls-cert", tls + "loopback.pem", "--tls-key", tls + "loopback.key"});
    EXPECT_NE(server->log().find("listening on https://127.0.0.1:" + std::to_string(server->port())), std::string::npos);
    ca_file = tls + "ca.pem";
    std::string token = paired_token();
    load(token, "Acme Traders", 2);
    EXPECT_EQ(godowns(), "Acme Traders\tG0\nAcme Traders\tG1\n");
    EXPECT_NE(runs().find("rows: godowns 2\n"), std::string::npos) << runs();
    EXPECT_EQ(session("not-a-token").start().error(), "this device token is not accepted; pair this PC again");

    // A PC that trusts only the system's authorities stops at the handshake, before any
    // request (and its token) is sent.
    const std::size_t requests = [&] {
        auto log = server->log();
        std::size_t n = 0;
        for (auto at = log.find("request address="); at != std::string::npos; at = log.find("request address=", at + 1)) ++n;
        return n;
    }();
    try {
        http::send({"POST", "https://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/sync/start",
                    {{"Authorization", "Bearer " + token}}, "{}"},
                   http::Options{});
        ADD_FAILURE() << "an untrusted certificate was taken";
    } catch (const http::Failure& e) {
        EXPECT_EQ(e.kind(), http::FailureKind::tls) << e.what();
    }
    // Plain HTTP on the HTTPS port: the server answers nothing and closes.
    EXPECT_EQ(raw_exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    auto log = server->log();
    std::size_t after = 0;
    for (auto at = log.find("request address="); at != std::string::npos; at = log.find("request address=", at + 1)) ++after;
    EXPECT_EQ(after, requests) << "neither reached the API";
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ServerApi, PairingCodesAreSingleUseExpiringAndLimitedInTries) {
    serve();
    std::string code = server->pair_code("Acme Books");
    ASSERT_EQ(code.size(), 14u) << code;
    Reply first = pair(code);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(json::parse(first.body)["friend"], "Acme Books");
    EXPECT_EQ(pair(code).error(), "this pairing code was used already; ask for a new one");

    std::string expired = server->pair_code("Acme Books");
    age_state("UPDATE pairing_codes SET expires = 1 WHERE id = '" + expired.substr(0, 4) + "'");
    EXPECT_EQ(pair(expired).error(), "this pairing code has expired; ask for a new one");

    // Wrong secrets under a real code's id: five, then the code is void even when right.
    std::string guarded = server->pair_code("Acme Books");
    std::string wrong = guarded.substr(0, 5) + (guarded[5] == '2' ? "3" : "2") + guarded.substr(6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair(wrong).status, 403);
    EXPECT_EQ(pair(guarded).error(), "this pairing code was voided after too many wrong tries; ask for a new one");
    // Ten wrong codes from one address (the five above and five more): that address waits.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair("ZZZZ-ZZZZ-ZZZZ").error(), "this pairing code is not valid; check it or ask for a new one");
    Reply blocked = pair(server->pair_code("Acme Books"));
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.error(), "too many wrong pairing codes from this address; try again later");
}

TEST_F(ServerApi, AGzipBombIsRefusedWith413WithoutInflatingItWhole) {
    serve();
    std::string token = paired_token();
    Session s = session(token);
    ASSERT_EQ(s.start().status, 200);
    ASSERT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    // 64 MiB of zeros compress to some 64 KiB; the server allows 1 MiB inflated.
    std::string zeros(64u << 20, '\0');
    std::string bomb = gzip(zeros, 9);
    zeros = std::string();
    ASSERT_LT(bomb.size(), 1u << 20);
    Reply r = s.numbered("rows?table=godowns", bomb, ++s.seq, "application/x-ndjson", true);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.error(), "the batch is too large once inflated");
    // A body over the limit as sent is refused from its Content-Length, before it is read.
    EXPECT_EQ(raw_exchange("POST /api/v1/sync/" + s.id + "/company/commit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           token + "\r\nX-Sync-Seq: " + std::to_string(++s.seq) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{"),
              "HTTP/1.1 413 Payload Too Large");
    // The session goes on.
    EXPECT_EQ(s.rows("godowns", lines("godowns", {"Acme Traders"})).status, 200);
    httplib::Client client("127.0.0.1", server->port());
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// The quiet time passes on a clock the test moves, with the server's service and front in this
// process: a second short of the takeover time the same PC is still refused, at it it takes over.
TEST_F(ServerApi, OneSessionPerAccountAndTheSameDeviceTakesOverItsIdleOne) {
    FakeClock clock;
    server::ServiceOptions options;
    options.takeover_after = 120;
    serve_in_process(clock, options);
    std::string pc1 = paired_token("Acme Books", "PC-1");
    std::string pc2 = paired_token("Acme Books", "PC-2");
    std::string other = paired_token("Other", "PC-9");
    Session first = session(pc1);
    ASSERT_EQ(first.start().status, 200);
    ASSERT_EQ(first.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    Reply clash = session(pc2).start();
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.error(), "another sync of this account is still running (session " + first.id + " from PC-1)");
    EXPECT_EQ(session(other).start().status, 200) << "other accounts are not held up";

    // The same PC starts anew once its old session has been quiet for the takeover time.
    clock.advance(119);
    EXPECT_EQ(session(pc1).start().status, 409) << "not before the takeover time";
    clock.advance(1);
    Session again = session(pc1);
    EXPECT_EQ(again.start().status, 200);
    EXPECT_EQ(first.step("company/commit", {{"company", "Acme Traders"}, {"rows", json::object()}}).error(),
              "this sync session has ended; start a new sync");
    EXPECT_NE(runs().find("taken over by session " + again.id + " of the same device"), std::string::npos) << runs();
    EXPECT_EQ(session(pc2).start().status, 409) << "another PC still waits for the idle time";
}

// The program takes its takeover time from --takeover-after: at 0 the same PC takes over its
// own session at once, while another PC is still refused.
TEST_F(ServerApi, TheProgramTakesItsTakeoverTimeFromItsOption) {
    serve({"--takeover-after", "0"});
    std::string pc1 = paired_token("Acme Books", "PC-1");
    std::string pc2 = paired_token("Acme Books", "PC-2");
    Session first = session(pc1);
    ASSERT_EQ(first.start().status, 200);
    ASSERT_EQ(first.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    Session again = session(pc1);
    EXPECT_EQ(again.start().status, 200);
    EXPECT_NE(runs().find("taken over by session " + again.id + " of the same device"), std::string::npos) << runs();
    EXPECT_EQ(session(pc2).start().status, 409);
}

TEST_F(ServerApi, SigtermAnswersTheOpenRequestsAndEndsTheSessions) {
    serve();
    std::string token = paired_token();
    load(token, "Acme Traders", 2);
    Session s = session(token);
    ASSERT_EQ(s.start().status, 200);
    ASSERT_EQ(s.step("company/begin", {{"company", "Acme Traders"}}).status, 200);
    ASSERT_EQ(s.rows("godowns", lines("godowns", {"Acme Traders"})).status, 200);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_NE(runs().find("the server was stopped during the session; nothing of it went live"), std::string::npos)
        << runs();
    EXPECT_EQ(godowns(), "Acme Traders\tG0\nAcme Traders\tG1\n");
    EXPECT_EQ(front.query("SELECT count() FROM system.tables WHERE database = 'acme' AND endsWith(name, '_stage')"),
              "0\n");
    serve();
    load(token, "Acme Traders", 1);
    EXPECT_EQ(godowns(), "Acme Traders\tG0\n");
}

TEST_F(ServerApi, HealthChecksTheStateAndClickHouse) {
    serve();
    httplib::Client client("127.0.0.1", server->port());
    auto ok = client.Get("/health");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body)["clickhouse"], "ok");
    front.stop();
    auto failing = client.Get("/health");
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 503);
    EXPECT_EQ(json::parse(failing->body)["status"], "failing");
    EXPECT_EQ(failing->body.find(front.options().password), std::string::npos);
}

TEST_F(ServerApi, TheCommandLineHelpsAndRefusesWrongUsage) {
    for (std::string command : {"serve", "account", "pair-code", "devices", "revoke", "runs"}) {
        auto help = server->command({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out.rfind("usage: orvane-server " + command, 0), 0u) << help.out;
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"frobnicate"}, 2, "orvane-server: unknown command 'frobnicate'\n"},
        {{"account", "add", "Acme Books", "--database", "acme2"}, 1,
         "orvane-server: an account named 'Acme Books' exists already\n"},
        {{"account", "add", "New"}, 2, "orvane-server: account add needs --database DB\n"},
        {{"account", "add", "New", "--database", "1; DROP"}, 2,
         "orvane-server: --database: letters, digits and underscores, not starting with a digit, and not a database "
         "of ClickHouse's own: '1; DROP'\n"},
        {{"pair-code", "Nobody"}, 2, "orvane-server: no account named 'Nobody'\n"},
        {{"pair-code", "Acme Books", "--valid", "0"}, 2, "orvane-server: --valid: not a whole number from 1 to 720: '0'\n"},
        {{"revoke", "77"}, 2, "orvane-server: no device 77\n"},
        {{"runs", "Acme Books", "--bogus", "1"}, 2, "orvane-server: unknown argument '--bogus'\n"},
    };
    for (const auto& c : cases) {
        auto r = server->command(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    }
    EXPECT_EQ(server->command({"runs", "Acme Books"}).out, "account 'Acme Books' has no recorded sync\n");
}

}  // namespace
}  // namespace orvane
