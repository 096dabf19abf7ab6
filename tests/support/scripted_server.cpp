#include "support/scripted_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <csignal>
#include <stdexcept>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane::testing {

namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts to unsigned char are needed because std::tolower is undefined for negative
// values other than EOF.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

ScriptedServer::ScriptedServer(std::vector<ScriptedAnswer> script, std::optional<ServerTls> tls)
    : tls_(tls.has_value()), script_(script.begin(), script.end()) {
#ifndef _WIN32
    // The server library writes without MSG_NOSIGNAL: a client that closed early must not
    // kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // An empty script becomes one default answer (status 200, no body), so back() below has an
    // element to return.
    if (script_.empty()) script_.emplace_back();
    // A copy, because handle() takes answers out of script_. With a script of A and B, four
    // requests get A, B, B, B.
    last_ = script_.back();
    if (tls) {
        auto secure = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
        // The library reports a bad certificate or key through is_valid() instead of throwing. The
        // check comes before thread_ starts: a constructor that throws does not run the
        // destructor, and destroying a joinable std::thread ends the program.
        if (!secure->is_valid()) throw std::runtime_error("scripted server: cannot load " + tls->certificate);
        server_ = std::move(secure);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // A client that reads slowly (or pauses to take a streamed answer apart) must not be
    // mistaken for one that went away.
    server_->set_write_timeout(120, 0);
    server_->set_read_timeout(30, 0);
    // The pointers travel as void so that the header needs no httplib request or response types;
    // handle() casts them back.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(&request, &response); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // Binding here, before the thread starts, makes port_ known to url() and port() as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so the destructor of a
    // server destroyed at once would wait for ever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. stopping_ is set under the mutex, so a handler about to sleep cannot miss it,
// and the notification ends stalls and pauses in progress. Then stop() makes listen_after_bind()
// return and join() can finish. Without the flag, an answer with a long stall would hold up the
// join for that long.
ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Returns a copy, so a test can look through it while further requests are being recorded.
std::vector<ReceivedRequest> ScriptedServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<AnswerOutcome> ScriptedServer::outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

// Counts finished answers wherever they stand in the list: with count 2, the first and third
// finishing is enough even if the second still runs. A count of 0 succeeds at once.
bool ScriptedServer::wait_finished(std::size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return outcomes_.size() >= count &&
               std::count_if(outcomes_.begin(), outcomes_.end(), [](const AnswerOutcome& o) { return o.finished; }) >=
                   static_cast<std::ptrdiff_t>(count);
    });
}

// Binds to port 0, for which the system picks a free port, reads the number back with getsockname
// and closes the socket. It never calls listen, so nothing accepts connections there.
int ScriptedServer::closed_port() {
#ifndef _WIN32
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("scripted server: no free port");
    }
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
#else
    throw std::runtime_error("scripted server: closed_port is for POSIX systems");
#endif
}

// Works in two stages: this call records the request, stalls and sets the headers, and the
// provider installed at the end sends the body later. What the provider needs is therefore
// captured by value or through shared pointers, never by reference to a local.
void ScriptedServer::handle(const void* request_, void* response_) {
    const auto& request = *static_cast<const httplib::Request*>(request_);
    auto& response = *static_cast<httplib::Response*>(response_);

    ScriptedAnswer answer;
    std::size_t index = 0;
    {
        // One lock covers recording the request, taking the answer and adding the outcome, so
        // received_[i] and outcomes_[i] belong to the same request even when several connections
        // arrive together.
        std::lock_guard lock(mutex_);
        ReceivedRequest got{request.method, request.path, {}, request.body, request.remote_port};
        for (const auto& [key, value] : request.headers) got.headers.emplace_back(key, value);
        received_.push_back(std::move(got));
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        } else {
            answer = last_;
        }
        // An index and not a reference, since another request may grow outcomes_ and move its
        // elements.
        index = outcomes_.size();
        outcomes_.emplace_back();
    }
    changed_.notify_all();

    // Sleeps for real time but returns early once the server stops. Other requests notify changed_
    // too; the predicate sends the wait back to sleep after those.
    auto wait = [this](double seconds) {
        if (seconds <= 0) return;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
    };
    // With a clock, a stall of 30 moves the clock on by 30 seconds and costs about 5 ms of real
    // time.
    if (answer.pause_clock && answer.stall > 0) {
        answer.pause_clock->advance(answer.stall);
        wait(0.005);
    } else {
        wait(answer.stall);
    }

    response.status = answer.status;
    for (const auto& [key, value] : answer.headers) response.set_header(key, value);

    // The pieces: [start, end) offsets of the body, stopping at cut_at.
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    // A cut_at beyond the end cuts nothing: 500 on a body of 200 bytes gives a limit of 200.
    std::size_t limit = answer.cut_at ? std::min(*answer.cut_at, body->size()) : body->size();
    auto bounds = std::make_shared<std::vector<std::size_t>>();
    bounds->push_back(0);
    // Offsets that are zero, repeated, out of order or not below the limit are dropped. A body of
    // 10 bytes with splits 3, 3, 7, 12 and cut_at 8 gives the bounds 0, 3, 7, 8.
    for (std::size_t s : answer.splits) {
        if (s > bounds->back() && s < limit) bounds->push_back(s);
    }
    bounds->push_back(limit);
    double pause = answer.pause;
    FakeClock* pause_clock = answer.pause_clock;

    // Writes the piece that starts at `offset`; false ends the answer (and the connection).
    auto write_piece = [this, body, bounds, pause, pause_clock, index, wait](std::size_t offset,
                                                                            httplib::DataSink& sink) {
        // Finds the first bound above the offset, which is where this piece ends. With bounds 0,
        // 3, 7, 8, offset 3 sends bytes 3 to 6, and offset 8 finds nothing and ends the answer.
        auto it = std::upper_bound(bounds->begin(), bounds->end(), offset);
        if (it == bounds->end() || offset >= bounds->back()) return false;  // cut here
        std::size_t end = *it;
        // The first piece goes out without a pause; the stall covers the time before it.
        if (offset > 0 && pause > 0) {
            if (pause_clock) {
                pause_clock->advance(pause);
                wait(0.005);  // the piece still comes by itself, after the client began to wait
            } else {
                wait(pause);
            }
        }
        // Written without the lock, because a slow client can block the write for a long time and
        // would otherwise hold up received(), outcomes() and other requests.
        bool ok = sink.write(body->data() + offset, end - offset);
        std::lock_guard lock(mutex_);
        if (ok) {
            outcomes_[index].bytes_sent = end;
        } else {
            outcomes_[index].client_closed = true;
        }
        return ok;
    };
    // The library calls this when it is done with the answer. Its success flag is ignored, so an
    // answer cut on purpose counts as finished too.
    auto release = [this, index](bool) {
        {
            std::lock_guard lock(mutex_);
            outcomes_[index].finished = true;
        }
        changed_.notify_all();
    };

    if (answer.chunked) {
        response.set_chunked_content_provider(
            answer.content_type,
            [write_piece, limit, full = body->size()](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= limit) {
                    if (limit < full) return false;  // cut: no closing chunk
                    sink.done();
                    return true;
                }
                return write_piece(offset, sink);
            },
            release);
    } else {
        // Announces the full body size and not the limit, so that a client sees a cut answer as
        // too short: 10 bytes promised, 8 sent.
        response.set_content_provider(
            body->size(), answer.content_type,
            [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_piece(offset, sink); },
            release);
    }
}

#ifndef _WIN32
// The socket listens before the thread starts, so a client can connect as soon as the constructor
// returns.
HangUpServer::HangUpServer(bool reset) : reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("hang-up server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd listening{fd_, POLLIN, 0};
            // The poll gives up after 50 ms so that the loop sees stopping_ again; a bare accept()
            // could block for ever and the destructor with it.
            if (::poll(&listening, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            // The request first, so that the client is waiting for its answer.
            std::string request;
            char buffer[4096];
            // Searches everything read so far, since the blank line that ends the headers may be
            // split between two reads. A client silent for 2 seconds is hung up on anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0) break;
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (reset_) {
                linger hard{1, 0};  // close with RST instead of FIN
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(client);
        }
    });
}

// The descriptor is closed after the join because the thread still polls and accepts on it until
// then.
HangUpServer::~HangUpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

std::string HangUpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

int HangUpServer::connections() const { return connections_; }
#endif

}  // namespace orvane::testing
