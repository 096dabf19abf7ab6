// A scriptable HTTP server on 127.0.0.1 (any free port) for tests of HTTP clients.
//
// Each request takes the next answer of the script (the last one repeats once the script
// runs out). An answer can stall before its status line, send its body in pieces cut at
// chosen byte offsets with pauses between them, stop after some bytes although its
// Content-Length announced more, or answer with any status. The server records every
// request it received, and for every answer whether it was sent in full or the client
// closed the connection first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace httplib {
class Server;
}

namespace orvane::testing {

struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/xml; charset=utf-16";
    std::string body;
    // The body goes out in pieces cut at these offsets (ascending), each written by itself.
    std::vector<std::size_t> splits;
    // Seconds between two pieces.
    double pause = 0.0;
    // With a clock, each pause moves it on by `pause` seconds and takes only a moment of real
    // time: a client that counts on that clock sees the waits without the test spending them,
    // however slowly a loaded machine runs the two threads.
    FakeClock* pause_clock = nullptr;
    // Seconds to wait before the status line and headers (cut short when the server stops);
    // with a pause_clock, counted on it as the pauses are.
    double stall = 0.0;
    // Close the connection after this many body bytes; Content-Length still announces all.
    std::optional<std::size_t> cut_at;
    // Transfer-Encoding: chunked instead of Content-Length.
    bool chunked = false;
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's port: requests with different ports came over different connections.
    int remote_port = 0;

    // The first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

struct AnswerOutcome {
    bool finished = false;       // the handler is done with it
    bool client_closed = false;  // a write failed: the client had closed the connection
    std::size_t bytes_sent = 0;  // body bytes written before it ended
};

// A certificate and its key (PEM files) for a server that speaks HTTPS.
struct ServerTls {
    std::string certificate;
    std::string key;
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<ScriptedAnswer> script = {ScriptedAnswer{}},
                            std::optional<ServerTls> tls = std::nullopt);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}" ("https://" with TLS).
    std::string url(const std::string& path = "/") const;

    std::vector<ReceivedRequest> received() const;
    std::vector<AnswerOutcome> outcomes() const;
    // Waits (up to `seconds`) until `count` answers have finished; false on time-out.
    bool wait_finished(std::size_t count, double seconds = 20.0) const;

    // A port on 127.0.0.1 where nobody listens (it was free a moment ago).
    static int closed_port();

private:
    void handle(const void* request, void* response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ScriptedAnswer> script_;
    ScriptedAnswer last_;
    std::vector<ReceivedRequest> received_;
    std::vector<AnswerOutcome> outcomes_;
    bool stopping_ = false;
};

// A listener on 127.0.0.1 that takes every connection and reads the request, then hangs up
// without a word: closing it (`reset` false) or resetting it (`reset` true). POSIX only.
class HangUpServer {
public:
    explicit HangUpServer(bool reset);
    ~HangUpServer();
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    std::string url() const;
    // Connections taken so far.
    int connections() const;

private:
    int fd_ = -1;
    int port_ = 0;
    bool reset_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace orvane::testing
