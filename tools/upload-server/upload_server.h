// A strict stand-in for the upload server, for tests and the benchmark. It speaks version 1
// of the upload API on 127.0.0.1 and refuses anything the client is not meant to send:
// requests without a known bearer token, a second open session for an account, numbered
// requests out of order, batches that are not gzip JSON lines of the named table's columns
// in catalogue order, commits whose counts differ from the rows received. It keeps the
// full-reload rules: a session's rows become live only at finish, and a kept company carries
// its rows of the last successful run into the new data.
//
// Tests read back everything it received, and can make the n-th request of a kind fail
// (gateway statuses, server errors, refusals, dropped connections, blank or odd answers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upload_server {

// What happens to a request that a fault matches.
enum class FaultAction {
    status,  // answer with `status` and `body` (a JSON error body when `body` is empty)
    drop,    // close the connection without any answer
    blank,   // answer 200 with an empty body
    body,    // answer 200 with `body` as it stands (for answers that are not JSON)
};

struct Fault {
    // The kind of request: "pair", "start", "begin", "rows", "commit", "keep", "loaded",
    // "finish", "report", "abort".
    std::string endpoint;
    // The first request of that kind it applies to (1 = the first to arrive, retries count).
    int nth = 1;
    // How many requests from the nth on it applies to.
    int times = 1;
    FaultAction action = FaultAction::status;
    int status = 500;
    std::string body;
    // False: the request fails before the server acts on it (a gateway or a crash in front of
    // the work). True: the work is done and its answer remembered for the sequence number,
    // then the answer is lost on the way back.
    bool after_work = false;

    static Fault with_status(std::string endpoint, int nth, int status, int times = 1);
    static Fault dropped(std::string endpoint, int nth, bool after_work = false, int times = 1);
    static Fault blank_answer(std::string endpoint, int nth, int times = 1);
    static Fault odd_answer(std::string endpoint, int nth, std::string body, int times = 1);
};

// One request as it arrived (before any fault was applied).
struct Received {
    std::string method;
    std::string path;      // after "/api/v1/", with its query ("sync/{id}/rows?table=groups")
    std::string endpoint;  // the kind, as in Fault::endpoint; empty for an unknown path
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;      // as the handler saw it (gzip batches already decoded)
    int status = 0;        // the status answered (0 for a dropped connection)
    bool repeated = false; // answered from memory for a repeated X-Sync-Seq

    // The value of a header (case-insensitive name), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

struct Report {
    std::string session;
    std::string status;
    std::string checks;
    std::string message;
};

struct Abort {
    std::string session;
    std::string message;
};

struct Keep {
    std::string session;
    std::string company;
    std::int64_t vouchers = 0;
    // Rows sent for the company since its company/begin, set aside: table to count.
    std::map<std::string, std::size_t> set_aside;
};

struct Commit {
    std::string session;
    std::string company;
    std::vector<std::pair<std::string, std::int64_t>> rows;  // as sent, in order
};

// A company's rows: table name to JSON lines as received, in arrival order.
using CompanyRows = std::map<std::string, std::vector<std::string>>;

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on the port (0: a free one) and serves on a thread of its own.
    void start(int port = 0);
    void stop();
    int port() const;
    // "http://127.0.0.1:{port}".
    std::string url() const;

    // Accounts and pairing.
    void add_account(const std::string& account, const std::string& token);
    // A code that pair exchanges once for a new device token of the account.
    void add_pairing_code(const std::string& code, const std::string& account);
    // Live data of an account, as a finished earlier run would have left it.
    void set_live(const std::string& account, const std::string& company, const CompanyRows& rows);

    // For benchmarks: false keeps no request bodies in requests(), and takes batches by their
    // line count without checking each row (the rows are still stored).
    void set_record_bodies(bool on);
    void set_check_rows(bool on);
    // For benchmarks, before start: false answers every request with "Connection: close",
    // so that each request of a client pays for a connection of its own.
    void set_keep_alive(bool on);

    void add_fault(Fault fault);
    void clear_faults();
    // Ends every open session (a session left open by a client that went away).
    void close_sessions();

    // What it received.
    std::vector<Received> requests() const;
    std::vector<std::string> endpoints() const;  // the kind of each request, in order
    std::vector<Report> reports() const;
    std::vector<Abort> aborts() const;
    std::vector<Keep> keeps() const;
    std::vector<Commit> commits() const;
    // Pairings done: device name sent with each accepted code.
    std::vector<std::string> paired_devices() const;
    // The companies of the account's live data, in their order.
    std::vector<std::string> live_companies(const std::string& account) const;
    // Live rows of one table of one company (JSON lines as received); empty when none.
    std::vector<std::string> live_rows(const std::string& account, const std::string& company,
                                       const std::string& table) const;
    CompanyRows live(const std::string& account, const std::string& company) const;
    // Rows taken by rows requests in all sessions: each batch counted once however often it
    // was sent.
    std::size_t rows_received() const;
    // Sessions started, in order.
    std::vector<std::string> sessions() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace upload_server
