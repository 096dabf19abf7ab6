// The ClickHouse client of a direct load: one SQL statement per HTTP request over
// ClickHouse's HTTP interface, and rows loaded as JSON-lines inserts cut into chunks, each
// compressed as CLICKHOUSE_COMPRESSION says (zstd by default) while it is written. The
// requests of a client go out over one kept-open connection (a new one only when the server
// closed it or it stayed idle too long), so a load over a distant link does not pay a
// handshake per statement.
//
// Rows given to insert gather per target table into full chunks: a chunk goes out when it
// holds `chunk` rows, and every other statement first sends what has gathered, so that the
// server has all rows given before any statement runs. A load that writes a table in many
// small pieces (a week of vouchers at a time) therefore costs a round trip per chunk, not
// per piece.
//
// It tells an error that ClickHouse answered (ClickHouseError "HTTP {status}, {summary}")
// from getting no answer at all (ClickHouseUnreachable "cannot reach ClickHouse: ..."), and
// keeps only the error code and name of an error body, because the rest can quote the rows
// being inserted. Only insert chunks are retried, with two independent counters (see
// retry.h), by the same loop that a caller's own step can run in (retried: the swap's
// exchanges); every other statement fails at its first error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/http/client.h"
#include "orvane/http/encoding.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"

namespace orvane {

class Settings;

// An insert chunk gives up at its 3rd answered error.
inline constexpr int INSERT_ATTEMPTS = 3;
// Seconds: the bound of each wait on the connection of a statement.
inline constexpr int STATEMENT_TIMEOUT = 300;

class ClickHouse {
public:
    // Throws ClickHouseError "CLICKHOUSE_URL is not set in the settings file" when the
    // settings have no URL, and for an insert chunk below 1; a caller that knows the settings
    // file's name gives it in `settings_file`, and these messages name it. A CA file that
    // cannot be read fails with that file's error. Sends nothing.
    ClickHouse(const Settings& settings, Log& log, Clock& clock = system_clock(), const std::string& settings_file = "");

    // Runs one statement (after sending the rows gathered by insert) and returns the answer's
    // body. Without `data` the statement is the request body; with `data` the statement
    // travels in the URL and the data is the body.
    std::string execute(const std::string& sql, const std::optional<std::string>& data = std::nullopt,
                        int timeout = STATEMENT_TIMEOUT);
    // execute(sql) with whitespace removed at both ends of the answer.
    std::string scalar(const std::string& sql);
    // Loads rows of the catalogue table `columns` into the table named `table` (for instance
    // its _stage copy), `chunk` rows per request: the rows join the chunk gathering for that
    // table, which goes out once full, or with the next statement, or with flush. No rows: no
    // request.
    void insert(const std::string& table, const Table& columns, const Rows& rows);
    // Sends the rows gathered so far.
    void flush();
    // Forgets the rows gathered and not sent (a run that failed, or a company whose rows are
    // about to be emptied): nothing more goes out for them.
    void discard();
    // One insert statement with its body (JSON lines, compressed here as the settings say),
    // retried as retry.h describes; `table` names the target in the warning lines and the
    // final message.
    void insert_chunk(const std::string& table, const std::string& sql, const std::string& body);

    // "Code {n} {NAME}", either part alone, or "no error code in the response". A run of
    // digits or capitals too long to be a code (10 digits) or a name (64 characters) is
    // neither, so that an answer's bulk never reaches a message.
    static std::string error_summary(std::string_view body);

    const std::string& url() const { return url_; }
    const std::string& database() const { return database_; }
    long long chunk() const { return chunk_; }
    // The clock of the retry waits, for the sink's own retries.
    Clock& clock() const { return clock_; }
    http::Encoding encoding() const { return encoding_; }
    // Connections opened to ClickHouse so far.
    long connections() const { return channel_.connections(); }

    // Seconds spent waiting for ClickHouse (requests and retry waits) since construction:
    // what a load spends outside our own code.
    double waited() const { return waited_; }

    // Runs `step` until it goes through, tried again on ClickHouse's failures as retry.h
    // describes (INSERT_ATTEMPTS answered errors), each wait slept on this client's clock and
    // counted in waited(). `what` names the step ("insert into groups"): each retry logs on
    // `log` the WARNING "{what} failed ({error}), retrying in {n} s", and the failure that
    // ends it throws ClickHouseError "{what} failed {n} times: {error}". `done_already`, when
    // given, is asked at the start of every retry, as part of that attempt: a step whose
    // answer was lost may have taken effect all the same, and true ends it as done.
    void retried(Log& log, const std::string& what, const std::function<void()>& step,
                 const std::function<bool()>& done_already = {});

private:
    // One request: the statement in the body, or in the URL with `body` (encoded as
    // `encoding`) as the body.
    std::string send(const std::string& sql, const std::string* body, http::Encoding encoding, int timeout);
    // An insert body ready to go, sent and retried.
    void insert_body(const std::string& table, const std::string& sql, const std::string& body, http::Encoding encoding);

    // The chunk gathering for one target table.
    struct Gathering {
        std::string table;
        std::string sql;
        http::BodyEncoder body;
        std::size_t rows = 0;
    };
    void send_gathered(Gathering& g);
    std::vector<Gathering> gathering_;  // in the order their first rows came

    std::string url_;
    std::string database_;
    std::string user_;
    std::string password_;
    std::string ca_file_;
    long long chunk_;
    http::Encoding encoding_;
    http::Channel channel_;
    Log& log_;
    Clock& clock_;
    double waited_ = 0;
};

}  // namespace orvane
