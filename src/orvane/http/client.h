// The one HTTP layer of the system, over libcurl, shared by the Tally, ClickHouse and
// upload clients.
//
//   http::Request request{"POST", url, {{"Content-Type", "text/plain"}}, body};
//   http::Response answer = http::send(request, {.timeout = 30});   // whole answer
//   if (answer.status != 200) ... answer.reason, answer.body ...
//
//   http::BodyStream body = http::open(request, options);             // pulled
//   while (std::size_t n = body.read(buffer, sizeof buffer)) ...
//
//   http::Channel channel;                                            // kept open
//   http::Response a = channel.send(request, options), b = channel.send(next, options);
//
// `send` and `open` open a new connection for every request and close it at the end (Tally
// needs that). A Channel keeps its connection open between requests to the same server and
// opens a new one only when the server has closed it, it stayed idle too long, or a request
// failed.
// The time-out bounds connecting and every single wait for data (while the request is
// sent, while the status line and headers are awaited, and each time the caller asks for
// more of the body): a long answer that keeps arriving never times out, unless the caller
// sets a floor on its rate (Options::min_rate), which starts with the answer's first byte.
// HTTPS verifies the server's certificate and host name against the system's trusted
// roots, or against the roots of a CA file.
// Any status line is an answer: `send` returns error statuses with their reason phrase and
// body, and the caller decides what they mean. `Failure` is thrown only when no complete
// answer arrived: no status line and headers, or a body that broke off or ended before its
// announced length.
// Proxies named by the environment are used as libcurl does, except for loopback hosts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/platform/clock.h"

namespace orvane::http {

enum class FailureKind {
    refused,            // nobody listens at the address
    timed_out,          // connecting or a wait for data took longer than the time-out
    reset,              // the connection broke, or closed before an answer
    name_not_resolved,  // the host name has no address
    tls,                // the TLS handshake or the certificate check failed
    cut_short,          // the body ended before its announced length
    too_slow,           // the answer came slower than the floor on its rate
    other,
};

// "connection refused", "timed out", "connection reset", "name not resolved",
// "TLS failure", "answer cut short", "too slow", "failure".
const char* kind_name(FailureKind kind);

// No (complete) answer. what() is "{kind name}: {description}".
class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, std::string description);
    FailureKind kind() const noexcept { return kind_; }
    // libcurl's own account ("Failed to connect to 127.0.0.1 port 9: Connection refused").
    const std::string& description() const noexcept { return description_; }

private:
    FailureKind kind_;
    std::string description_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    // "POST" or "GET" (others are sent as written).
    std::string method = "POST";
    std::string url;
    // Sent as given. Without a Content-Type header the request has none; the length
    // header comes from the body.
    Headers headers;
    std::string body;
};

struct Options {
    // Seconds allowed for connecting and for every single wait for data.
    double timeout = 30.0;
    // PEM file of trusted roots for HTTPS; empty means the system's roots.
    std::string ca_file;
    // A floor on the answer's rate, from its first byte on (the wait before it is bounded by
    // the time-out alone): fewer than `min_rate` bytes a second over `slow_for` seconds of
    // waiting for them fails the answer (too_slow). Time the caller spends between reads is
    // not waiting. 0: no floor.
    double min_rate = 0.0;
    double slow_for = 60.0;
    // The monotonic clock on which the time-out and the floor are counted; none: the steady
    // clock. A test's own clock tells the waits apart from the caller's time without spending
    // them.
    Clock* clock = nullptr;
};

struct Response {
    int status = 0;
    // The reason phrase of the status line ("Internal Server Error"); may be empty.
    std::string reason;
    // Headers of the final answer, in order.
    Headers headers;
    std::string body;

    bool success() const { return status >= 200 && status < 300; }
    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

// An answer whose body is pulled piece by piece on the caller's thread. Move-only.
// Destroying it closes the connection, whether or not the body was read to its end.
class BodyStream {
public:
    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();

    int status() const;
    const std::string& reason() const;
    const Headers& headers() const;
    bool success() const { return status() >= 200 && status() < 300; }

    // Up to `size` bytes of the body: what has arrived, waiting (within the time-out) when
    // nothing has. 0 at the end of the body. Throws Failure when it breaks off.
    std::size_t read(char* buffer, std::size_t size);
    // The rest of the body.
    std::string read_all();
    // Closes the connection now (the destructor does it too).
    void close();

    struct Connection;
    explicit BodyStream(std::unique_ptr<Connection> connection);

private:
    std::unique_ptr<Connection> connection_;
};

// An address as messages and logs show it: without the user and password it may carry
// before its host ("http://ravi:secret@host:9000/x" is shown "http://host:9000/x").
// libcurl sends them; nobody reading a message or a log gets to see them.
std::string shown_url(std::string_view url);

// Sends the request and returns once the status line and headers of the answer have
// arrived, whatever the status. Throws Failure.
BodyStream open(const Request& request, const Options& options);

// Sends the request and reads the whole answer, whatever the status. Throws Failure.
Response send(const Request& request, const Options& options);

// A client's requests to one server, one after the other, over a connection kept open
// between them (HTTP keep-alive): a run of statements or uploads pays for one TCP (and TLS)
// handshake, not one per request. Move-only; one thread at a time.
//
// A connection that the server closed while it was idle is noticed before it is used and
// replaced by a new one: no request is lost to it and no failure is reported. A connection
// idle for more than MAX_IDLE seconds is not used again, so that a request never races a
// server closing an idle connection at the end of its keep-alive time. A request whose
// connection breaks once it has been sent is never sent again behind the caller's back (the
// server may have run it): it fails, as on a connection of its own, and the caller's retry
// rules decide.
class Channel {
public:
    static constexpr long MAX_IDLE = 5;

    Channel();
    ~Channel();
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;

    // As http::send, on the channel's connection. Throws Failure.
    Response send(const Request& request, const Options& options);
    // Connections opened so far.
    long connections() const;

    struct Handles;

private:
    std::unique_ptr<Handles> handles_;
};

}  // namespace orvane::http
