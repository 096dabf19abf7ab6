/*
 * Accepts loopback connections one at a time on a background thread, reads one request from each,
 * stores its bytes and sends the fixed answer. The constructor has the port before it starts the
 * thread, so url() is valid at once. The mutex guards the stored requests, which the thread adds
 * to and requests() copies.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace orvane::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char can hold, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Reads from the connection until `data` holds at least `size` bytes or the peer stops.
bool fill(int fd, std::string& data, std::size_t size) {
    char buffer[65536];
    // `data` may already hold bytes that came along with the head; when these suffice, nothing is
    // read.
    while (data.size() < size) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string RawRequest::request_line() const { return head.substr(0, head.find("\r\n")); }

std::optional<std::string> RawRequest::header(const std::string& name) const {
    std::size_t at = head.find("\r\n");
    // `at` is the line break before the next header. With "GET / HTTP/1.1\r\nHost: x\r\n\r\n" it
    // is 14, so the header runs from 16 to 23; the next start, 25, is itself a line break, the
    // blank line that ends the search.
    while (at != std::string::npos && at + 2 < head.size()) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        std::string_view line(head.data() + start, end - start);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && same_name(line.substr(0, colon), name)) {
            auto value = line.substr(colon + 1);
            // Only one blank is dropped; any further ones are part of what the client sent.
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("raw server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system picks the port, and getsockname reads it back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, as serve() needs the listening socket.
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    // Wakes the accept below with an error, which ends the loop.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawServer::serve() {
    while (true) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // One request per connection: the clients under test close theirs after each answer.
        std::string data;
        std::size_t end = std::string::npos;
        char buffer[65536];
        // The whole text is searched again after each read, because the blank line may be split
        // between two reads.
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        if (end != std::string::npos) {
            RawRequest request;
            request.head = data.substr(0, end + 4);
            std::size_t length = 0;
            // Without the header the length stays 0 and the body is empty.
            if (auto value = request.header("Content-Length")) length = std::stoul(*value);
            std::string body = data.substr(end + 4);
            // A request cut off before its full body is neither stored nor answered.
            if (fill(fd, body, length)) {
                request.body = body.substr(0, length);
                {
                    // Stored before the answer goes out, so a client that has its answer finds its
                    // request in requests().
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(request));
                }
                std::size_t sent = 0;
                while (sent < answer_.size()) {
                    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
                    // that would end the test program. One send may take only part of the answer,
                    // hence the loop.
                    ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
        }
        ::close(fd);
    }
}

}  // namespace orvane::testing
