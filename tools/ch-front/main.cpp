// ch-front: a loopback server that speaks ClickHouse's HTTP interface over chDB, so that the
// loaders' tests, the demo and a user's own tools meet a real ClickHouse engine without a
// ClickHouse server.
//
//   ch-front --data DIR [--port N] [--user NAME] [--password KEY] [--chdb LIB]
//            [--keep-alive SECONDS] [--no-keep-alive] [--tls-cert PEM --tls-key PEM] [faults...]
//
// Prints the port it listens on (one line) once it accepts requests; with --tls-cert and
// --tls-key it speaks HTTPS with that certificate. Requests are those of a server's HTTP
// interface:
//   POST /?database=DB&query=SQL  with a body: SQL followed by a line feed and the body is
//   one statement, as a ClickHouse server takes it (for an insert the body is its data);
//   POST /?database=DB            with the statement as the body (or a multipart form with
//                                 "query" and "param_*" fields);
//   GET  /?query=SQL              a statement that only reads;
//   GET  /ping                    "Ok.".
// The user is named by the X-ClickHouse-User and X-ClickHouse-Key headers, HTTP Basic
// authentication, or the user and password parameters (one of the three; default "default")
// and must be the configured one. param_NAME parameters are the values of {NAME:Type} in the
// statement; session_id (with session_timeout, session_check, close_session) keeps settings,
// the database and temporary tables between requests; default_format, query_id and the
// other options of a server's HTTP interface are read as a server reads them; every other
// parameter is a setting of the statement, applied by the engine (which refuses an unknown
// one). Request bodies may be compressed (Content-Encoding gzip, deflate, br, xz, zstd, lz4,
// bz2, snappy) and answers are compressed as Accept-Encoding and enable_http_compression say.
// Answers carry X-ClickHouse-Format, -Query-Id, -Summary and -Timezone; errors carry
// ClickHouse's status codes, X-ClickHouse-Exception-Code and its
// "Code: N. DB::Exception: ... (NAME) (version V)" bodies.
//
// Fault switches (an insert is a statement that begins with INSERT; counts start at 1):
//   --fail-insert N:STATUS   answer the N-th insert with STATUS (e.g. 503 or 500), unexecuted
//   --drop-insert N          close the connection of the N-th insert without an answer
//   --stall-insert N:SECONDS hold the N-th insert that long before running it (changing the
//                            switches ends the hold and cancels that insert)
//   --fail-statement N:STATUS answer the N-th statement that is not an insert with STATUS
//   --fail-text N:TEXT       answer 500, unexecuted, to every statement (an insert too) whose
//                            text holds TEXT, from the N-th such statement on (an insert's data
//                            is not looked at); names a statement by what it says
//   --fail-nth N:TEXT        answer 500, unexecuted, to the N-th statement holding TEXT only
//   --lose-text N:TEXT       run the N-th statement holding TEXT, then close its connection
//                            without an answer: done, and the client cannot know it
//   --stall-text N:TEXT      hold the N-th statement holding TEXT, unexecuted and unanswered,
//                            until the switches change (then it is cancelled); counted in
//                            "stalled", so a test can kill its client at that very statement
//   --refuse                 close every connection without an answer
// The same switches can be set while it runs with POST /_front/faults?switch=value&...
// (a switch may be repeated: drop-insert=1&drop-insert=2)
// (which replaces all switches and restarts the insert count); GET /_front/stats gives
// "requests N", "inserts N", "statements N", "stalled N", "connections N" (accepted so far)
// and "open N" lines; POST /_front/close-idle closes every connection not in the middle of a
// request, as a server does when a connection stays idle past its keep-alive time-out.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "front.h"

namespace fs = std::filesystem;
using chfront::Engine;

namespace {

struct Options {
    std::string data;
    int port = 0;
    std::string library;
    int keep_alive = 10;  // seconds an idle connection is kept open
    bool no_keep_alive = false;  // every answer closes its connection
    std::string tls_cert, tls_key;  // both given: HTTPS
    chfront::FrontOptions front;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "ch-front: %s\nusage: ch-front --data DIR [--port N] [--user NAME] [--password KEY] "
                         "[--chdb LIB] [--keep-alive SECONDS] [--no-keep-alive] [--tls-cert PEM --tls-key PEM] "
                         "[--fail-insert N:STATUS] [--drop-insert N] "
                         "[--stall-insert N:SECONDS] [--fail-statement N:STATUS] [--fail-text N:TEXT] [--fail-nth N:TEXT] "
                         "[--lose-text N:TEXT] [--stall-text N:TEXT] [--refuse]\n",
                 why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (const char* lib = std::getenv("ORVANE_CHDB")) o.library = lib;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--data") o.data = value();
            else if (a == "--port") o.port = static_cast<int>(chfront::to_long(value(), "port"));
            else if (a == "--user") o.front.user = value();
            else if (a == "--password") o.front.password = value();
            else if (a == "--chdb") o.library = value();
            else if (a == "--keep-alive") o.keep_alive = static_cast<int>(chfront::to_long(value(), "keep-alive"));
            else if (a == "--refuse") o.front.faults.refuse = true;
            else if (a == "--no-keep-alive") o.no_keep_alive = true;
            else if (a == "--tls-cert") o.tls_cert = value();
            else if (a == "--tls-key") o.tls_key = value();
            else if (a == "--fail-insert" || a == "--drop-insert" || a == "--stall-insert" || a == "--fail-statement" ||
                     a == "--fail-text" || a == "--fail-nth" || a == "--lose-text" || a == "--stall-text")
                chfront::set_fault(o.front.faults, a.substr(2), value());
            else usage("unknown option " + a);
        } catch (const std::invalid_argument& e) {
            usage(e.what());
        }
    }
    if (o.data.empty()) usage("--data is required");
    // The front works in a folder of its own inside DATA, so a relative DATA would name
    // another folder once it is there.
    o.data = fs::absolute(o.data).lexically_normal().string();
    if (o.keep_alive < 1) usage("--keep-alive must be at least 1 second");
    if (o.tls_cert.empty() != o.tls_key.empty()) usage("--tls-cert and --tls-key go together");
    if (o.library.empty()) {
        const char* cache = std::getenv("ORVANE_CACHE");
        const char* home = std::getenv("HOME");
        fs::path base = cache ? fs::path(cache) : fs::path(home ? home : "/root") / ".cache" / "orvane";
        o.library = (base / "chdb" / "current" / "libchdb.so").string();
    }
    return o;
}

// The server's queue of connections: each task is one accepted connection, served until it
// closes, so counting tasks counts connections.
class CountingQueue : public httplib::TaskQueue {
public:
    CountingQueue(chfront::ConnectionCounts& counts, std::size_t threads) : counts_(counts), pool_(threads) {}
    void enqueue(std::function<void()> fn) override {
        ++counts_.accepted;
        pool_.enqueue([this, fn = std::move(fn)] {
            ++counts_.open;
            fn();
            --counts_.open;
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    chfront::ConnectionCounts& counts_;
    httplib::ThreadPool pool_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);

    // chDB reads a piped standard input as insert data; the front has none to give.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
    }

    std::error_code ec;
    fs::create_directories(fs::path(options.data) / "cwd", ec);
    if (ec) {
        std::fprintf(stderr, "ch-front: cannot create %s: %s\n", options.data.c_str(), ec.message().c_str());
        return 1;
    }
    // One engine per data folder: a second front on the same folder is refused here with a
    // clear message rather than by chDB.
    std::string lock_path = (fs::path(options.data) / ".lock").string();
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "ch-front: %s is in use by another process\n", options.data.c_str());
        return 1;
    }
    // chDB resolves a name it does not know as a table to a file of that name in the
    // working folder; an empty folder keeps table names meaning tables.
    fs::current_path(fs::path(options.data) / "cwd", ec);

    // Stop on SIGTERM and SIGINT: the signals are taken by a thread of our own, before the
    // engine starts threads of its own.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Engine> engine;
    try {
        // Settings in which chDB's defaults are more lenient than a server's.
        engine = std::make_unique<Engine>(options.library, (fs::path(options.data) / "store").string(),
                                          std::vector<std::string>{
                                              "async_insert=0",
                                              "date_time_input_format='basic'",
                                              "implicit_select=0",
                                              "allow_introspection_functions=0",
                                              "throw_if_no_data_to_insert=0",
                                          });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ch-front: %s\n", e.what());
        return 1;
    }

    chfront::ConnectionCounts connections;
    chfront::Front front(options.front, *engine, connections);
    std::unique_ptr<httplib::Server> served;
    if (options.tls_cert.empty()) {
        served = std::make_unique<httplib::Server>();
    } else {
        auto secure = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
        if (!secure->is_valid()) {
            std::fprintf(stderr, "ch-front: cannot use the certificate %s with the key %s\n", options.tls_cert.c_str(),
                         options.tls_key.c_str());
            return 1;
        }
        served = std::move(secure);
    }
    httplib::Server& server = *served;
    // Connections stay open between requests, as on a server, each served by a thread of
    // its own while it lasts; enough threads for a loader, a user's tools and the tests.
    server.new_task_queue = [&connections] { return new CountingQueue(connections, 32); };
    server.set_read_timeout(300, 0);
    server.set_write_timeout(300, 0);
    // --no-keep-alive: "Connection: close" on every answer, so that every request of a client
    // pays for a connection of its own (how a benchmark measures clients that kept none).
    server.set_keep_alive_max_count(options.no_keep_alive ? 1 : 1000);
    server.set_keep_alive_timeout(options.keep_alive);
    // An answer goes out in more than one write (headers, then body): without this, Nagle's
    // rule holds the second back for the client's delayed acknowledgement on every request
    // of a kept connection, as a server that sets TCP_NODELAY never does.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // cpp-httplib would decode gzip, deflate and br bodies itself, by looser rules than a
        // server's and with answers of its own for what it cannot read; the front decodes
        // every method itself, so the header is put aside before the body is read. (The
        // request is the server's own object, handed to handlers as const by convention.)
        auto& r = const_cast<httplib::Request&>(req);
        auto it = r.headers.find("Content-Encoding");
        if (it != r.headers.end()) {
            std::string value = it->second;
            r.headers.erase("Content-Encoding");
            r.headers.emplace("X-ChFront-Content-Encoding", value);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("Ok.\n", "text/plain"); });
    server.Post("/_front/faults", [&](const httplib::Request& q, httplib::Response& r) { front.handle_faults(q, r); });
    server.Get("/_front/stats", [&](const httplib::Request& q, httplib::Response& r) { front.handle_stats(q, r); });
    server.Post("/_front/close-idle", [&](const httplib::Request& q, httplib::Response& r) { front.handle_close_idle(q, r); });
    server.Post("/", [&](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
        if (q.is_multipart_form_data()) {
            std::vector<chfront::FormPart> parts;
            read(
                [&](const httplib::MultipartFormData& part) {
                    parts.push_back({part.name, part.filename, {}});
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    if (!parts.empty()) parts.back().content.append(data, size);
                    return true;
                });
            front.handle_query(q, "", &parts, r);
            return;
        }
        std::string body;
        if (q.has_header("Content-Length")) body.reserve(std::stoull(q.get_header_value("Content-Length")));
        read([&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        front.handle_query(q, std::move(body), nullptr, r);
    });
    server.Get("/", [&](const httplib::Request& q, httplib::Response& r) { front.handle_query(q, "", nullptr, r); });

    int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "ch-front: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        front.stop();
        server.stop();
        front.close_all(port);
    });
    stopper.detach();

    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    engine.reset();
    std::fflush(stdout);
    // Skip the static destructors of the half-gigabyte engine library.
    _exit(0);
}
