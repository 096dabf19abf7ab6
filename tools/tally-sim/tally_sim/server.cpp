// The HTTP side of the simulator, over cpp-httplib.
//
// httplib owns the listening socket and the worker threads; each accepted connection comes
// through our own Stream over the socket, one request per connection. Owning the stream is
// what lets a fault drop a connection before a single header byte has gone out, and lets a
// long answer stop promptly when the server stops.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tally_sim/answers.h"
#include "tally_sim/request.h"
#include "tally_sim/simulator.h"
#include "tally_sim/text.h"

namespace orvane::sim {

namespace {

// The connection being served on this worker thread.
struct Connection {
    int sock = -1;
    bool drop = false;
};
thread_local Connection* t_connection = nullptr;

constexpr int READ_TIMEOUT_MS = 30000;
// A reader that handles every element before asking for more (a loader inserting rows) can
// leave the socket unread for minutes.
constexpr int WRITE_TIMEOUT_MS = 600000;
constexpr int POLL_SLICE_MS = 100;

class SocketStream : public httplib::Stream {
public:
    SocketStream(int sock, const std::atomic<bool>& stopping) : sock_(sock), stopping_(stopping) {}

    bool is_readable() const override { return wait_for(POLLIN, READ_TIMEOUT_MS); }
    bool is_writable() const override {
        return !dropped() && !stopping_.load() && wait_for(POLLOUT, WRITE_TIMEOUT_MS);
    }
    ssize_t read(char* ptr, size_t size) override {
        if (!wait_for(POLLIN, READ_TIMEOUT_MS)) return -1;
        ssize_t n;
        do {
            n = ::recv(sock_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (dropped() || stopping_.load() || !wait_for(POLLOUT, WRITE_TIMEOUT_MS)) return -1;
            ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    static bool dropped() { return t_connection && t_connection->drop; }
    // Waits in short slices so that a stopping server is noticed.
    bool wait_for(short events, int timeout_ms) const {
        int waited = 0;
        while (true) {
            pollfd p{sock_, events, 0};
            int slice = std::min(POLL_SLICE_MS, timeout_ms - waited);
            int r = ::poll(&p, 1, slice);
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR) return false;
            waited += slice;
            if (waited >= timeout_ms || stopping_.load()) return false;
        }
    }
    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r != 0 || addr.ss_family != AF_INET) return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        ip = buf;
        port = ntohs(in->sin_port);
    }

    int sock_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        Connection conn{sock, false};
        t_connection = &conn;
        // Without this the last small piece of every answer waits for the client's delayed
        // acknowledgement (tens of milliseconds a request, which dominates 7-day chunks).
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            SocketStream stream(sock, stopping_);
            bool closed = false;
            // Tally never compresses its answers.
            process_request(stream, true, closed, [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
        }
        t_connection = nullptr;
        if (conn.drop) {
            // A reset: the client sees the connection fail before any answer.
            linger l{1, 0};
            ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(sock, SHUT_RDWR);
        }
        ::close(sock);
        return true;
    }

    const std::atomic<bool>& stopping_;
};

struct Simulator::Impl {
    explicit Impl(Options options) : books(std::make_unique<Books>(options)), server(stopping) {}

    void handle(const httplib::Request& http, httplib::Response& res);
    // Sleeps until the time has passed or the server stops; false when it stopped.
    bool stall(int millis) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return !stop_cv.wait_for(lock, std::chrono::milliseconds(millis), [&] { return stopping.load(); });
    }

    std::unique_ptr<Books> books;
    Faults faults;
    std::atomic<bool> stopping{false};
    HttpServer server;
    std::thread thread;
    std::string host = "127.0.0.1";
    int port = 0;
    bool running = false;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    mutable std::mutex log_mutex;
    std::vector<RequestRecord> log;
    std::atomic<std::uint64_t> bytes_sent{0};
};

void Simulator::Impl::handle(const httplib::Request& http, httplib::Response& res) {
    auto request = std::make_shared<Request>(parse_request(http.body));
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        log.push_back({request->understood, request->object_type, request->fetch_text, request->company,
                       request->from, request->to});
    }
    auto hit = std::make_shared<Hit>(faults.match(request->understood ? request->object_type : ""));
    if (hit->refuse) {
        if (t_connection) t_connection->drop = true;
        return;
    }
    // Tally computes the whole answer before it sends its headers.
    if (hit->stall_millis > 0 && !stall(hit->stall_millis)) {
        if (t_connection) t_connection->drop = true;
        return;
    }
    if (hit->http_status) {
        res.status = *hit->http_status;
        res.set_content("HTTP error " + std::to_string(res.status) + " from tally-sim\n", "text/plain");
        return;
    }
    const Company* company = nullptr;
    std::string error;
    bool unknown = !request->understood;
    if (request->understood) {
        if (hit->line_error) {
            error = *hit->line_error;
        } else if (request->company && !books->find(*request->company) && lower(request->object_type) != "company") {
            // What Tally says when the company named is not loaded.
            error = "Could not set 'SVCurrentCompany' to '" + *request->company + "'";
        } else {
            company = request->company ? books->find(*request->company) : nullptr;
            if (!company) company = books->companies().front().get();
        }
    } else if (request->problem != "Unknown Request, cannot be processed") {
        // A request Tally can read but not answer (an unknown collection or formula).
        error = request->problem;
        unknown = false;
    }
    bool utf16 = request->utf16;
    std::optional<std::uint64_t> cut = hit->cut_bytes;
    const Books* all = books.get();
    std::atomic<bool>* stop_flag = &stopping;
    std::atomic<std::uint64_t>* counter = &bytes_sent;
    res.set_chunked_content_provider(
        utf16 ? "text/xml; charset=utf-16" : "text/xml; charset=utf-8",
        [=](size_t, httplib::DataSink& sink) {
            std::uint64_t sent = 0;
            bool cut_now = false;
            XmlOut out([&](const char* data, std::size_t size) {
                if (stop_flag->load()) return false;
                if (cut && sent + size > *cut) {
                    std::size_t part = static_cast<std::size_t>(*cut - sent);
                    if (part) sink.write(data, part);
                    *counter += part;
                    cut_now = true;
                    return false;
                }
                sent += size;
                *counter += size;
                return sink.write(data, size);
            });
            if (!utf16) out.set_single_byte();
            for (const auto& [tag, text] : hit->values) out.replace_first(tag, text);
            if (unknown) {
                write_unknown_request(out);
            } else if (!error.empty()) {
                write_line_error(out, error);
            } else {
                write_collection(*all, *company, *request, *hit, out);
            }
            if (!out.ok() || cut_now) return false;  // httplib closes the connection unfinished
            sink.done();
            return true;
        });
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->server.set_read_timeout(READ_TIMEOUT_MS / 1000);
    impl_->server.set_write_timeout(WRITE_TIMEOUT_MS / 1000);
    impl_->server.set_payload_max_length(16 * 1024 * 1024);
    // Tally serves one request at a time; a few workers let a stalled request and a probe
    // overlap, and bound the memory that per-thread buffers hold.
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    Impl* impl = impl_.get();
    // Edits between runs for scripts and people trying the incremental mode: one edit a line,
    // as --edit takes them, for the company named by ?company= (default: the first).
    impl_->server.Post("/_sim/edit", [this](const httplib::Request& req, httplib::Response& res) {
        std::vector<std::string> specs;
        std::string_view body = req.body;
        while (!body.empty()) {
            auto nl = body.find('\n');
            std::string line(body.substr(0, nl));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) specs.push_back(line);
            body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        }
        try {
            edit(req.get_param_value("company"), specs);
            res.set_content("edited\n", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    impl_->server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    // A plain GET is how people check that Tally's port answers.
    impl_->server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<RESPONSE>TallyPrime Server is Running</RESPONSE>", "text/xml");
    });
}

Simulator::~Simulator() { stop(); }

int Simulator::start(const std::string& host, int port) {
    Impl& m = *impl_;
    if (m.running) return m.port;
    m.host = host;
    m.stopping = false;
    if (port == 0) {
        m.port = m.server.bind_to_any_port(host);
        if (m.port <= 0) throw std::runtime_error("tally-sim: cannot bind to " + host);
    } else {
        if (!m.server.bind_to_port(host, port))
            throw std::runtime_error("tally-sim: cannot bind to " + host + ":" + std::to_string(port));
        m.port = port;
    }
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    for (int i = 0; !m.server.is_running(); ++i) {
        if (i == 5000) {
            m.server.stop();
            m.thread.join();
            throw std::runtime_error("tally-sim: the server did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.running = true;
    return m.port;
}

void Simulator::stop() {
    Impl& m = *impl_;
    if (!m.running) return;
    {
        std::lock_guard<std::mutex> lock(m.stop_mutex);
        m.stopping = true;
    }
    m.stop_cv.notify_all();
    m.server.stop();
    if (m.thread.joinable()) m.thread.join();
    m.running = false;
}

void Simulator::wait() {
    Impl& m = *impl_;
    std::unique_lock<std::mutex> lock(m.stop_mutex);
    m.stop_cv.wait(lock, [&] { return m.stopping.load() || !m.running; });
}

int Simulator::port() const { return impl_->port; }
std::string Simulator::url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }
const Books& Simulator::books() const { return *impl_->books; }
void Simulator::add_fault(Fault fault) { impl_->faults.add(std::move(fault)); }

namespace {
Company& company_to_edit(Books& books, const std::string& name) {
    if (name.empty()) return *books.companies().front();
    Company* c = books.find(name);
    if (!c) throw std::invalid_argument("no company named '" + name + "' is loaded");
    return *c;
}
}  // namespace

void Simulator::edit(const std::string& company, const std::vector<Edit>& edits) {
    company_to_edit(*impl_->books, company).edit(edits);
}

void Simulator::edit(const std::string& company, const std::vector<std::string>& specs) {
    Company& c = company_to_edit(*impl_->books, company);
    // Each spec is read against the books as the ones before it left them.
    for (const auto& spec : specs) c.edit(parse_edits(spec, *c.now()));
}
void Simulator::clear_faults() { impl_->faults.clear(); }
std::uint64_t Simulator::bytes_sent() const { return impl_->bytes_sent.load(); }

std::vector<RequestRecord> Simulator::requests() const {
    std::lock_guard<std::mutex> lock(impl_->log_mutex);
    return impl_->log;
}

}  // namespace orvane::sim
