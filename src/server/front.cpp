#include "front.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::server {

namespace {

using upload_api::PREFIX;

// Set on the thread that serves a connection the server has no room for: its request is
// answered 503 without being looked at.
thread_local bool over_capacity = false;

// A fixed pool of workers with a bounded queue. cpp-httplib's own pool queues without end;
// here a connection past the queue is still served, but only to be told the server is busy.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t queue) : limit_(queue) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        busy_thread_ = std::thread([this] { work_busy(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        if (jobs_.size() < limit_) {
            jobs_.push_back(std::move(fn));
            cond_.notify_one();
        } else {
            busy_jobs_.push_back(std::move(fn));
            busy_cond_.notify_one();
        }
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        cond_.notify_all();
        busy_cond_.notify_all();
        for (auto& t : threads_) t.join();
        busy_thread_.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                cond_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopped and drained
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }
    void work_busy() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                busy_cond_.wait(lock, [&] { return stopped_ || !busy_jobs_.empty(); });
                if (busy_jobs_.empty()) return;
                fn = std::move(busy_jobs_.front());
                busy_jobs_.pop_front();
            }
            over_capacity = true;
            fn();
            over_capacity = false;
        }
    }

    std::size_t limit_;
    std::vector<std::thread> threads_;
    std::thread busy_thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::condition_variable busy_cond_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> busy_jobs_;
    bool stopped_ = false;
};

// The answer to a request that a check of the request reader refuses; nothing when it passes.
template <class Check>
std::optional<Answer> refusal_of(Check&& check) {
    try {
        check();
        return std::nullopt;
    } catch (const upload_api::Refusal& refused) {
        return Answer{refused.status, error_body(refused.error)};
    }
}

// What the log line of a request tells, gathered while it is served on this thread.
struct Context {
    const httplib::Request* request = nullptr;
    std::chrono::steady_clock::time_point started;
    std::string endpoint;
    std::string session;
    std::optional<Caller> caller;
    bool checked = false;  // the head has been checked (Expect: 100-continue checks it first)
    std::optional<Answer> refused;  // decided from the head; the body is only drained
    std::string content_encoding;   // as sent; the body is inflated here, not by the library
    bool body_unread = false;       // answered before the body was read whole: close after
};
thread_local Context context;

// The peer of the connection this thread is ending (an answer left a body unread): whatever
// else arrives on it is that body, never a request of its own, and is not acted on.
struct Peer {
    std::string address;
    int port = -1;
    bool operator==(const Peer&) const = default;
};
thread_local std::optional<Peer> ending;

// The descriptor of this server's accepted connection from `peer`, or -1. cpp-httplib gives
// a handler no access to its connection, and keeps a connection open after an answer even
// when the answer says "Connection: close"; its connection is found by its two ends instead.
int connection_of(const Peer& peer, int local_port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{}, remote{};
        socklen_t local_size = sizeof local, remote_size = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int local_at = -1, remote_at = -1;
        if (remote.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&remote);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            remote_at = ntohs(in->sin_port);
            local_at = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        } else if (remote.ss_family == AF_INET6) {
            auto* in = reinterpret_cast<sockaddr_in6*>(&remote);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            remote_at = ntohs(in->sin6_port);
            local_at = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        } else {
            continue;
        }
        if (local_at == local_port && remote_at == peer.port && peer.address == text) return fd;
    }
    return -1;
}

// Ends the connection of `peer` once its answer is written: the answer goes out with a FIN
// after it, and the descriptor is swapped for an unconnected socket, so the library's next
// read on it fails at once instead of reading the unread body as a request.
void end_connection(const Peer& peer, int local_port) {
    int fd = connection_of(peer, local_port);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    ::dup2(placeholder, fd);
    ::close(placeholder);
}

void send(httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
}

// The Content-Length of a request; 0 when absent or not a number.
unsigned long long content_length(const httplib::Request& req) {
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(value);
}

// A refusal sent before the body was read: the connection cannot carry another request, and
// is closed once the answer is written.
void refuse_early(httplib::Response& res, const Answer& answer) {
    send(res, answer);
    res.set_header("Connection", "close");
    context.body_unread = true;
}

// A gzip stream inflated to at most `limit` bytes. Nothing when it is not gzip or is cut
// short; `too_large` when it inflates past the limit, where inflating stops: a gzip bomb
// costs `limit` bytes of work, not its whole inflated size.
std::optional<std::string> gunzip(const std::string& data, std::size_t limit, bool& too_large) {
    too_large = false;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        std::size_t got = sizeof buffer - z.avail_out;
        if (out.size() + got > limit) {
            too_large = true;
            break;
        }
        out.append(buffer, got);
        if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // cut short
    }
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (too_large || !whole) return std::nullopt;
    return out;
}

}  // namespace

struct Front::Impl {
    Service& service;
    Log& log;
    FrontOptions options;
    std::unique_ptr<httplib::Server> http;
    int port = 0;

    Impl(Service& s, Log& l, FrontOptions o) : service(s), log(l), options(std::move(o)) {}

    // Checks what can be checked from the head of a request: the route, the method, the
    // token and the announced size. An answer when the request goes no further.
    std::optional<Answer> check_head(const httplib::Request& req) {
        if (context.request != &req) {
            context = Context{};
            context.request = &req;
            context.started = std::chrono::steady_clock::now();
        }
        if (context.checked) return std::nullopt;
        context.checked = true;
        const Peer peer{req.remote_addr, req.remote_port};
        if (ending && *ending == peer) return Answer{400, error_body("the connection is being closed")};
        ending.reset();
        if (over_capacity) return Answer{503, error_body("the server is busy; try again later")};
        if (req.path == "/health") {
            context.endpoint = "health";
            if (req.method != "GET") return Answer{405, error_body("GET /health only")};
            return std::nullopt;
        }
        if (auto refused = refusal_of([&] {
                if (req.path.compare(0, PREFIX.size(), PREFIX) == 0)
                    context.endpoint = upload_api::classify(req.path.substr(PREFIX.size()), context.session);
                upload_api::check_endpoint(context.endpoint);
                upload_api::check_method(context.endpoint, req.method);
            }))
            return refused;
        bool get = context.endpoint == "loaded";
        if (context.endpoint != "pair") {
            auto who = service.authenticate(req.get_header_value("Authorization"));
            if (auto* refused = std::get_if<Answer>(&who)) return *refused;
            context.caller = std::get<Caller>(who);
        }
        if (!get) {
            if (req.has_header("Transfer-Encoding"))
                return Answer{411, error_body("send the body with a Content-Length, not in chunks")};
            if (!req.has_header("Content-Length")) return Answer{411, error_body("the Content-Length is missing")};
            std::string length_text = req.get_header_value("Content-Length");
            if (length_text.empty() || length_text.size() > 19 ||
                length_text.find_first_not_of("0123456789") != std::string::npos)
                return Answer{400, error_body("the Content-Length is not a number")};
            auto length = content_length(req);
            std::size_t bound = context.endpoint == "rows" ? options.max_body_bytes : options.max_json_bytes;
            if (length > bound) return Answer{413, error_body("the request body is too large")};
            // The body is inflated here under its own bound, not by the library as it reads.
            if (req.has_header("Content-Encoding")) {
                context.content_encoding = req.get_header_value("Content-Encoding");
                if (context.endpoint != "rows" || context.content_encoding != "gzip")
                    return Answer{415, error_body("only rows are sent compressed, with gzip")};
                const_cast<httplib::Request&>(req).headers.erase("Content-Encoding");
            }
        }
        return std::nullopt;
    }

    // A refusal decided from the head: a small body is read and dropped first, so that the
    // connection closes cleanly and the PC gets the answer; a larger one is not read at all.
    bool answer_early(const httplib::Request& req, httplib::Response& res, const Answer& answer) {
        if (req.method == "POST" && req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
            content_length(req) <= options.max_json_bytes) {
            context.refused = answer;
            return false;  // the POST handler drains the body, then answers
        }
        refuse_early(res, answer);
        return true;
    }

    void handle_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        if (auto early = check_head(req)) context.refused = *early;
        bool rows = context.endpoint == "rows";
        std::size_t limit = rows ? options.max_body_bytes : options.max_json_bytes;
        std::string body;
        bool too_large = false;
        bool read = reader([&](const char* data, std::size_t size) {
            if (context.refused) return true;  // drained, never looked at
            if (body.size() + size > limit) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        // A drained body leaves the connection fit for the next request, except on the thread
        // that only tells connections the server has no room for them.
        if (context.refused) return read && !over_capacity ? send(res, *context.refused) : refuse_early(res, *context.refused);
        if (too_large) return refuse_early(res, Answer{413, error_body("the request body is too large")});
        if (!read) return refuse_early(res, Answer{400, error_body("the body could not be read whole")});
        if (rows && !context.content_encoding.empty()) {
            bool inflated_too_large = false;
            auto inflated = gunzip(body, options.max_batch_bytes, inflated_too_large);
            if (inflated_too_large) return send(res, Answer{413, error_body("the batch is too large once inflated")});
            if (!inflated) return send(res, Answer{400, error_body("the batch is not a whole gzip stream")});
            body = std::move(*inflated);
        }
        if (context.endpoint == "pair") return send(res, service.pair(body, req.remote_addr));
        if (context.endpoint == "start") return send(res, service.start(*context.caller, body));
        Numbered n;
        n.session = context.session;
        n.endpoint = context.endpoint;
        n.target = req.target;
        n.has_seq = req.has_header("X-Sync-Seq");
        n.seq = req.get_header_value("X-Sync-Seq");
        n.query_params = static_cast<int>(req.params.size());
        n.table = req.get_param_value("table");
        n.content_type = req.get_header_value("Content-Type");
        n.content_encoding = context.content_encoding;
        n.body = std::move(body);
        send(res, service.numbered(*context.caller, n));
    }

    void handle_get(const httplib::Request& req, httplib::Response& res) {
        if (auto early = check_head(req)) return refuse_early(res, *early);
        if (context.refused) return refuse_early(res, *context.refused);
        if (context.endpoint == "health") return send(res, service.health());
        if (auto refused = refusal_of([&] { upload_api::check_loaded(req.has_header("X-Sync-Seq"), !req.params.empty()); }))
            return send(res, *refused);
        send(res, service.loaded(*context.caller, context.session));
    }


    void log_request(const httplib::Request& req, const httplib::Response& res) {
        bool same = context.request == &req;
        double ms = same ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - context.started)
                               .count()
                         : 0.0;
        std::string account = same && context.caller ? context.caller->account.name : "-";
        long long device = same && context.caller ? static_cast<long long>(context.caller->device.id) : 0;
        std::string endpoint = same && !context.endpoint.empty() ? context.endpoint : "-";
        // One line per request, key=value, the account quoted (names have blanks).
        log.info("request address=%s method=%s endpoint=%s session=%s account=%s device=%lld status=%d in=%llu "
                 "out=%zu ms=%.1f",
                 req.remote_addr.c_str(), req.method.c_str(), endpoint.c_str(),
                 same && !context.session.empty() ? context.session.c_str() : "-",
                 nlohmann::json(account).dump().c_str(), device, res.status,
                 content_length(req), res.body.size(), ms);
        if (same && context.body_unread) {
            ending = Peer{req.remote_addr, req.remote_port};
            end_connection(*ending, port);
        }
        context = Context{};
    }
};

Front::Front(Service& service, Log& log, FrontOptions options)
    : impl_(std::make_unique<Impl>(service, log, std::move(options))) {}

Front::~Front() { stop(); }

void Front::bind() {
    auto& o = impl_->options;
    if (!o.tls_cert.empty() || !o.tls_key.empty()) {
        if (o.tls_cert.empty() || o.tls_key.empty()) throw std::runtime_error("--tls-cert and --tls-key go together");
        for (const auto& file : {o.tls_cert, o.tls_key}) {
            if (!std::filesystem::exists(file)) throw std::runtime_error("cannot read " + file);
        }
        auto ssl = std::make_unique<httplib::SSLServer>(o.tls_cert.c_str(), o.tls_key.c_str());
        if (!ssl->is_valid()) throw std::runtime_error("cannot use the TLS certificate " + o.tls_cert + " and key " + o.tls_key);
        impl_->http = std::move(ssl);
    } else {
        impl_->http = std::make_unique<httplib::Server>();
    }
    auto& http = *impl_->http;
    auto* impl = impl_.get();
    std::size_t workers = static_cast<std::size_t>(std::max(1, o.max_connections));
    http.new_task_queue = [workers] { return new BoundedPool(workers, workers); };
    http.set_read_timeout(o.read_timeout, 0);
    http.set_write_timeout(o.read_timeout, 0);
    // Connections stay open for the client's next request: a session's requests follow each
    // other closely, and a kept connection saves a TCP (and TLS) handshake each. An idle one
    // holds a worker, so it is closed after a few seconds; the client opens a new one when
    // it finds its kept one closed. A connection whose request was answered before its body
    // was read is closed after that answer (the body is never read on as a request).
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(1000);
    http.set_payload_max_length(o.max_body_bytes);
    http.set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (auto early = impl->check_head(req)) {
            refuse_early(res, *early);
            return early->status;
        }
        return 100;
    });
    http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (auto early = impl->check_head(req)) {
            if (impl->answer_early(req, res, *early)) return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post(".*", [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl->handle_post(req, res, reader);
    });
    http.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_get(req, res); });
    http.set_logger([impl](const httplib::Request& req, const httplib::Response& res) { impl->log_request(req, res); });
    if (o.port == 0) {
        port_ = http.bind_to_any_port(o.host);
    } else {
        port_ = http.bind_to_port(o.host, o.port) ? o.port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port));
    impl_->port = port_;
}

void Front::run() { impl_->http->listen_after_bind(); }

void Front::stop() {
    if (impl_->http) impl_->http->stop();
}

}  // namespace orvane::server
