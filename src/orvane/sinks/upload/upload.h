// The upload client: the API client of the upload server (version 1) and the sink that
// carries an export run to it as one sync session.
//
// Rows leave the PC as gzip-compressed JSON-lines batches of at most BATCH_ROWS rows; every
// request of a session after its start is numbered with "X-Sync-Seq" so that the server can
// answer a retried request from memory instead of taking its rows twice. No database
// password reaches the PC: the device token obtained by pairing authenticates every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/sinks/sink.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"

namespace orvane {

class Settings;

inline constexpr std::string_view API_PREFIX = "/api/v1/";
// Seconds: the bound of each wait on the connection (not of the whole request).
inline constexpr int REQUEST_TIMEOUT = 900;
// A request gives up at its third answered server error.
inline constexpr int SERVER_ERROR_ATTEMPTS = 3;
inline constexpr std::size_t BATCH_ROWS = 5000;
inline constexpr int GZIP_LEVEL = 6;

// Request headers in the order given; a later entry of the same name wins.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Table name to a number of rows, in the order in which tables first appeared.
using RowCounts = std::vector<std::pair<std::string, std::int64_t>>;

// ---------------------------------------------------------------------------
// The API client. One request per call, a bearer token on each; failures to reach the
// server (no answer, 502, 503, 504) are retried on UNREACHABLE_WAITS, other server errors
// twice, and a refusal (status below 500) fails at once as UploadRejected. Waits go through
// the clock and are announced on the log. Error texts come from the server's "error" member
// only, cut to 500 characters.

class Api {
public:
    Api(std::string_view base_url, std::string token, Log& log, int timeout = REQUEST_TIMEOUT,
        Clock& clock = system_clock());

    // Sends one request and returns the parsed JSON answer, or an empty object for a blank
    // answer. `path` is relative to base() and may carry a query. `payload` is sent as JSON
    // unless `body` (bytes already prepared) is given. A success answer that is not JSON
    // throws nlohmann::json::parse_error, which is neither an UploadError nor retried; its
    // text names the request and where the answer broke, and quotes nothing of it.
    nlohmann::json call(std::string_view method, std::string_view path,
                        const std::optional<Json>& payload = std::nullopt,
                        std::optional<std::string_view> body = std::nullopt, const HeaderList& headers = {});

    // The text for an error answer: "HTTP {status}: {error}" from the body's "error" member,
    // cut to 500 characters, or "HTTP {status} {reason}" when the body has none.
    static std::string error_message(int status, std::string_view reason, std::string_view body);

    // The base URL without trailing "/", followed by API_PREFIX.
    const std::string& base() const { return base_; }
    const std::string& token() const { return token_; }
    int timeout() const { return timeout_; }

private:
    std::string base_;
    std::string token_;
    Log& log_;
    int timeout_;
    Clock& clock_;
};

// ---------------------------------------------------------------------------
// The sink that runs one sync session. The order of requests: "sync/start"; then, numbered
// from 1, "company/begin", one "rows" per batch, "company/commit" or "company/keep" for each
// company; with a company filter the GET of "loaded" (unnumbered) and a keep for each loaded
// company outside the run; "finish" and "report", or one "abort" when the run fails.

class UploadSink : public Sink {
public:
    // `batch_rows` 0 means BATCH_ROWS. Nothing is sent.
    UploadSink(Api& api, std::vector<std::string> companies, std::string client, Log& log,
               std::size_t batch_rows = 0);

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    void finish() override;
    // Sends "abort" when a session was begun; an upload failure of that request is swallowed,
    // since the run has failed already and the server drops an unfinished session anyway.
    void abort(const std::string& message = "") override;

    // The outcome of a run that reached finish.
    void report(const std::string& status, const std::string& checks = "", const std::string& message = "");

    // One numbered request: "X-Sync-Seq" with the next number, then `headers`.
    nlohmann::json _post(std::string_view path, const std::optional<Json>& payload,
                         std::optional<std::string_view> body = std::nullopt, const HeaderList& headers = {});

    const std::vector<std::string>& companies() const { return companies_; }
    const std::string& client() const { return client_; }
    std::size_t batch_rows() const { return batch_rows_; }
    // Absent until begin.
    const std::optional<std::string>& session() const { return session_; }
    // The last sequence number used; 0 before the first numbered request.
    std::int64_t seq() const { return seq_; }
    // Rows sent for committed companies, per table.
    const RowCounts& rows() const { return rows_; }
    // Rows sent for the current company, per table.
    const RowCounts& company_rows() const { return company_rows_; }

protected:
    Api& api_;
    Log& log_;

private:
    const std::string& open_session() const;

    std::vector<std::string> companies_;
    std::string client_;
    std::size_t batch_rows_;
    std::optional<std::string> session_;
    std::int64_t seq_ = 0;
    RowCounts rows_;
    RowCounts company_rows_;
};

// ---------------------------------------------------------------------------
// One sync: the export run of the settings' companies (or of `only`) into an UploadSink,
// then the report. A failed run is aborted on the server and its error rethrown unchanged.

struct SyncResult {
    std::string status;              // "ok", "checks_failed" or "partial"
    std::vector<std::string> lines;  // the check lines
};

SyncResult sync(const Settings& settings, Api& api, const std::string& client, Log& log,
                const std::vector<std::string>& only = {}, Clock& clock = system_clock());

// ---------------------------------------------------------------------------
// Pairing: exchanges a pairing code for a device token. `api` carries an empty token; the
// code is sent without surrounding blanks and the device name cut to 100 characters. An
// answer without "friend" or "token" texts, or with an empty one, throws std::runtime_error.

struct Pairing {
    std::string friend_name;  // the account the PC is now paired to
    std::string token;        // the device token
};

Pairing pair_device(Api& api, std::string_view code, std::string_view device);

// ---------------------------------------------------------------------------
// Pieces of a session that need no server.

// `data` in the gzip format of RFC 1952.
std::string gzip(std::string_view data, int level = GZIP_LEVEL);
// The body of one rows request: json_lines of the batch, gzip-compressed at GZIP_LEVEL.
std::string gzip_rows(std::string_view table, const Rows& rows);
// A random version-4 UUID in its 36-character lower-case form.
std::string new_session_id();
// The first `chars` characters of UTF-8 text (never half a character).
std::string cut_chars(std::string_view text, std::size_t chars);

}  // namespace orvane
