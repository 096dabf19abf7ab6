// The HTTP side of the server: cpp-httplib on a listening address, plain or with TLS, with
// bounded connections and bodies, one structured log line per request, and the routes of
// the upload API version 1 and GET /health handed to the Service.
//
// A request's token is checked from its headers alone, before any of its body is read (a
// refused request's connection is closed rather than drained). Bodies need a Content-Length
// within the limit; a gzip batch is inflated as it is read and refused with 413 once its
// inflated size passes the limit, so a gzip bomb costs a bounded amount of work.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "orvane/log/log.h"
#include "service.h"

namespace orvane::server {

struct FrontOptions {
    std::string host = "127.0.0.1";
    int port = 8470;  // 0: any free port
    std::string tls_cert;  // both set: HTTPS
    std::string tls_key;
    // Connections served at once; further ones wait in a queue of as many, beyond which they
    // are answered 503 at once.
    int max_connections = 64;
    // Bytes of a request body as sent (a gzip batch before inflating).
    std::size_t max_body_bytes = 64u << 20;
    // Bytes of a batch once inflated, and of any other (JSON) body.
    std::size_t max_batch_bytes = 256u << 20;
    std::size_t max_json_bytes = 1u << 20;
    int read_timeout = 60;  // seconds of each wait for data
};

class Front {
public:
    Front(Service& service, Log& log, FrontOptions options);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Binds the address; throws std::runtime_error when it cannot (TLS files, port taken).
    void bind();
    int port() const { return port_; }
    // Serves until stop(); returns when every open request has been answered.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace orvane::server
