// The front's handling of requests: ClickHouse's HTTP interface over the engine, with the
// fault switches and counters that tests use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine.h"
#include "failure.h"
#include "faults.h"
#include "request.h"
#include "sessions.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace chfront {

struct FrontOptions {
    std::string user = "default";
    std::string password;
    Faults faults;
};

// Counts the connections the server accepts: one task of its queue is one connection.
struct ConnectionCounts {
    std::atomic<long> accepted{0};
    std::atomic<long> open{0};
};

class Front {
public:
    Front(FrontOptions options, Engine& engine, ConnectionCounts& connections);

    // A statement: POST / with the body as it came (encoded as its Content-Encoding says,
    // read whatever its content type says) or the parts of its multipart form, or GET / with
    // no body.
    void handle_query(const httplib::Request& req, std::string body, const std::vector<FormPart>* form,
                      httplib::Response& res);
    // POST /_front/faults?switch=value&...: replaces every switch and restarts the counts.
    void handle_faults(const httplib::Request& req, httplib::Response& res);
    // GET /_front/stats: "requests N", "inserts N", "statements N", "stalled N",
    // "connections N" (accepted so far) and "open N" (open now) lines.
    void handle_stats(const httplib::Request& req, httplib::Response& res);
    // POST /_front/close-idle: closes every connection that is not in the middle of a
    // request, as a server closes connections that stayed idle too long ("closed N").
    void handle_close_idle(const httplib::Request& req, httplib::Response& res);

    bool refusing();
    // Ends the stalls; then `close_all` closes every connection of the server listening on
    // `port` (the kept ones would otherwise hold the server until their keep-alive ends).
    void stop();
    void close_all(int port);

private:
    struct Session;  // a session taken for one request, given back when the request ends

    void answer(httplib::Response& res, const Failure& f);
    bool fault_for_insert(long n, const httplib::Request& req, httplib::Response& res);
    bool fault_for_statement(long n, httplib::Response& res);
    bool fault_for_text(const std::string& statement, httplib::Response& res);
    enum class NthAction { none, answered, lose };
    // The switches that hit the N-th statement holding a text: a failure or a hold are
    // answered here; a statement to lose is run by the caller and then dropped.
    NthAction fault_for_nth(const std::string& statement, httplib::Response& res);
    void drop_tables(const std::set<std::string>& tables);
    // The temporary tables that exist now.
    std::set<std::string> temporary_tables();

    FrontOptions options_;
    Engine& engine_;
    ConnectionCounts& connections_;
    Sessions sessions_;
    std::string version_;
    std::string timezone_;
    std::string display_name_;
    bool compression_by_default_ = true;  // the engine's enable_http_compression
    int compression_level_ = 3;           // and http_zlib_compression_level
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    long generation_ = 0;  // changes whenever the switches do
    Faults faults_;
    std::set<int> busy_ports_;  // remote ports of connections in the middle of a request
    std::atomic<long> requests_{0};
    std::atomic<long> inserts_{0};
    std::atomic<long> statements_{0};
    std::atomic<long> stalled_{0};
};

}  // namespace chfront
