// The upload API version 1 as the server answers it, free of the HTTP library: each call
// takes what one request brought (the caller already authenticated, the body already read
// within its bounds) and gives the status and the JSON body to send.
//
// Each sync session drives one ClickHouseSink into the account's own database, with the
// salary lists off: sync/start begins the sink, company/begin, rows, company/commit and
// company/keep map onto begin_company, write, commit_company and keep_company, loaded onto
// loaded_companies, finish onto finish (the new data live at once) and abort onto abort.
// Rows are read and checked line by line against the catalogue and handed to the sink batch
// by batch, so a session's memory does not grow with its rows.
//
// Sessions cannot wedge an account: one idle for the idle time is ended (staging dropped,
// a failed run recorded), and the same device may take over its own idle session after the
// takeover time (see README, "Sessions").
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/settings/settings.h"
#include "store.h"
#include "upload_api/requests.h"

namespace orvane::server {

struct ServiceOptions {
    // A session without a request for this long is ended.
    Seconds idle_timeout = 30 * 60;
    // The same device may start anew over its own session once that one has been idle this long.
    Seconds takeover_after = 2 * 60;
    // Open sessions at once, over all accounts; a start beyond is answered 503 (try later).
    int max_sessions = 64;
    // Wrong pairing codes: tries per code, and per client address within the window.
    int code_tries = 5;
    int address_tries = 10;
    Seconds address_window = 15 * 60;
    // A device token unused for this long is refused (0: never).
    Seconds token_expiry = 180 * 24 * 3600;
    // Bytes of a JSON request body, and of a batch once inflated.
    std::size_t max_json_bytes = 1 << 20;
    std::size_t max_batch_bytes = 256u << 20;
};

struct Answer {
    int status = 200;
    std::string body;  // JSON text
};

// The device a request's token belongs to.
struct Caller {
    Account account;
    Device device;
};

// What one numbered request brought.
struct Numbered {
    std::string session;
    std::string endpoint;   // "begin", "rows", "commit", "keep", "finish", "report", "abort"
    std::string target;     // path and query, as sent
    std::string seq;        // the X-Sync-Seq header; empty when missing
    bool has_seq = false;
    std::string table;      // rows: the query's table ("" when absent)
    int query_params = 0;   // rows: how many query parameters came
    std::string content_type;
    std::string content_encoding;
    std::string body;       // inflated for rows
};

// The JSON error body {"error": text}.
using upload_api::error_body;

class Service {
public:
    // `clickhouse` holds the server's own ClickHouse settings (address, user, password, CA
    // file, insert chunk); each account's database replaces its database. How long a session
    // has been without a request (the idle and takeover times) is measured on `clock`'s
    // monotonic time; the times recorded in the store are the system's.
    Service(Store& store, Settings clickhouse, Log& log, ServiceOptions options = {}, Clock& clock = system_clock());
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The device of a bearer token, or the 401 answer. Called before a body is read.
    std::variant<Caller, Answer> authenticate(const std::string& authorization);

    Answer pair(const std::string& body, const std::string& address);
    Answer start(const Caller& caller, const std::string& body);
    Answer loaded(const Caller& caller, const std::string& session);
    Answer numbered(const Caller& caller, const Numbered& request);

    // {"status": "ok"|"failing", "state": ..., "clickhouse": ...}; 200 or 503.
    Answer health();

    // Ends the sessions an earlier process left open (it was killed or stopped): their
    // staging is dropped and a failed run recorded. Call once before serving.
    void recover();
    // Ends every session idle for the idle time. The reaper thread calls it every few seconds.
    void expire_idle();
    void start_reaper();
    // Stops the reaper and ends every open session (a server stopping).
    void shutdown(const std::string& reason);

    int open_sessions() const;

    struct Live;

private:
    std::shared_ptr<Live> find_live(const std::string& id);
    Answer numbered_locked(Live& s, const Numbered& request);
    void end_session(Live& s, const std::string& status, const std::string& message, const std::string& checks = "");
    bool idle_for(const Live& s, Seconds seconds, double now) const;
    // The clock's monotonic seconds, on which a session's idle time is measured.
    double idle_now() const { return clock_.monotonic(); }
    std::shared_ptr<std::mutex> account_mutex(std::int64_t account);
    void drop_staging(const Account& account);
    // Finishes the swap a killed session's finish began (the core's roll-forward), then drops
    // the work tables: how many tables it swapped in and, when none was pending, whether the
    // swap had ended before the kill; nothing when ClickHouse failed (logged; the tables are
    // left for the next session).
    struct SwapOutcome {
        std::size_t swapped = 0;
        bool live_already = false;
    };
    std::optional<SwapOutcome> complete_swap(const Account& account);
    Settings settings_for(const std::string& database) const;

    Store& store_;
    Settings clickhouse_;
    Log& log_;
    ServiceOptions options_;
    Clock& clock_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Live>> sessions_;         // open or finished
    std::map<std::int64_t, std::shared_ptr<std::mutex>> account_locks_;

    std::thread reaper_;
    std::mutex reaper_mutex_;
    std::condition_variable reaper_wake_;
    bool stopping_ = false;
};

}  // namespace orvane::server
