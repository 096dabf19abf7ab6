// A loopback server that keeps the exact bytes of every request and answers each one with the
// same fixed answer. For checking what a client puts on the wire where an HTTP library would
// tidy it up first: cpp-httplib trims the blanks at the end of header values and inflates
// gzip bodies before a handler sees them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct RawRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;  // Content-Length bytes after the head, as they came

    // The request line ("POST /api/v1/pair HTTP/1.1").
    std::string request_line() const;
    // The value of the first header of that name (case-insensitive) exactly as sent after
    // "Name: ", blanks at its end included; nothing when the header is absent.
    std::optional<std::string> header(const std::string& name) const;
};

class RawServer {
public:
    // `answer`: the whole answer, status line, headers and body.
    explicit RawServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    std::vector<RawRequest> requests() const;

private:
    void serve();

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
};

}  // namespace orvane::testing
