// The Tally XML client: request documents for one TDL collection, sent with retries to
// Tally's XML server, answers read whole (`collection`) or streamed element by element in
// flat memory (`stream`), and the steps in between, each usable by itself: choosing the
// encoding, decoding, repairing what an XML parser would refuse, parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/tally/element.h"
#include "orvane/tally/xml_stream.h"
#include "orvane/values/date.h"
#include "orvane/values/errors.h"

namespace orvane::tally {

// Attempts to send one request; the wait before attempt k+1 is 10 s times k.
constexpr int ATTEMPTS = 3;
constexpr double ATTEMPT_WAIT = 10.0;
// A floor on the rate of an answer once its first byte has come (Tally computes an answer
// before it sends anything, for minutes at times, then sends it quickly): fewer than
// MIN_RATE bytes a second for SLOW_FOR seconds, or for the time-out when that is shorter,
// fail the answer. Waiting for the first byte is bounded by the time-out alone.
constexpr double MIN_RATE = 1024.0;
constexpr double SLOW_FOR = 60.0;
// An answer read whole (`collection`) is refused beyond this many bytes as they come, before
// any of it is decoded: the largest of a real Tally's (companies, groups, voucher types, cost
// centres, godowns, units, stock groups and categories) are a few MB.
constexpr std::size_t MAX_WHOLE_ANSWER = std::size_t{256} << 20;
// The name of every collection a request defines is this prefix and the object type.
constexpr std::string_view COLLECTION_PREFIX = "Orvane";

// One collection of a request, with what the request's own TDL adds to it.
struct Query {
    std::string object_type;  // a Tally object type: "Voucher", "Ledger" ...
    std::string fetch;        // TDL methods separated by commas
    // A condition the objects must meet, as a TDL formula ("$AlterID > 1520"): the collection
    // gets a FILTER naming a SYSTEM TYPE="Formulae" definition of it. Empty: no filter.
    std::string filter;
    // A summary of the objects instead of the objects themselves: grouped by the `by`
    // methods ("Day : $Date"), each group with the `aggregates` ("Count : Sum : $One"); the
    // objects come from a source collection of the type, with the filter and the `computed`
    // methods ("One : 1"), and `fetch` names the summary's methods. Empty `by`: no summary.
    std::vector<std::string> by, aggregates, computed;
};

}  // namespace orvane::tally

namespace orvane {

class Clock;

// One failed attempt of a request that is tried again, told before the wait.
struct TallyRetry {
    std::string url;    // without a user and password (http::shown_url)
    int attempt = 0;    // the attempt that comes next (2 for the first retry)
    int attempts = 0;   // the request's attempts in all
    double wait = 0.0;  // seconds until it
    std::string reason; // what the failed attempt met ("connection refused: ...", "HTTP error: 503")
};

namespace tally {
// "Tally at {url} did not answer ({reason}), trying again in {wait} s (attempt {n} of {all})":
// the log's line for a retry.
std::string retry_text(const TallyRetry& retry);
}  // namespace tally

// ---------------------------------------------------------------------------
// The client

// A client of the Tally XML server at `url` (every request is POSTed to exactly that
// address) for one company (empty: Tally's current company). It keeps no connection
// between requests; its only changing state is the two counters of the last stream.
// Used by one thread at a time. Streams refer to their client, which must outlive them.
class Tally {
public:
    // Sends nothing. `timeout`: seconds allowed for connecting and for every single wait
    // for data. Waits between attempts and the idle time go through `clock`.
    Tally(std::string url, std::string company, std::int64_t timeout, Clock& clock);
    Tally(std::string url, std::string company, std::int64_t timeout);

    const std::string& url() const { return url_; }
    const std::string& company() const { return company_; }
    std::int64_t timeout() const { return timeout_; }

    // Attempts per request, tally::ATTEMPTS unless set (at least 1): a quick look whether
    // Tally is there at all wants one.
    void set_attempts(int attempts) { attempts_ = attempts < 1 ? 1 : attempts; }
    int attempts() const { return attempts_; }
    // Called before every wait for another attempt, so that a person watching hears why
    // nothing moves; nothing is called by default.
    void on_retry(std::function<void(const TallyRetry&)> listener) { on_retry_ = std::move(listener); }

    // The root element of the whole answer for the collection of `object_type` with the
    // fields `fetch`, for the period from_date to to_date when from_date is given (then
    // to_date is given too). Sends at once. Throws TallyError:
    //  - TallyUnreachable "Tally at {url} did not answer: {kind}: {detail}" after its
    //    failed attempts (three by default), the url without a user and password
    //    (http::shown_url),
    //  - "Tally stopped sending: {kind}: {detail}" when the body breaks off,
    //  - "Tally sent too slowly: fewer than 1024 bytes a second for {n} seconds, after
    //    {bytes} bytes" below the floor on the rate,
    //  - "{object_type}: Tally sent XML that cannot be parsed ({parser message})", also for
    //    an answer longer than whole_answer_limit ("an answer of more than 256 MB read
    //    whole") and a single item of more than 16 MB,
    //  - "{object_type}: Tally error: {text}" when a LINEERROR below the root has text.
    // Leaves last_bytes and last_wait alone.
    Element collection(const std::string& object_type, const std::string& fetch,
                       std::optional<Date> from_date = std::nullopt, std::optional<Date> to_date = std::nullopt);

    // The elements tagged `tag` (at any depth) of the answer for the same request, one at a
    // time while the answer arrives. Nothing is sent until the first next(); then
    // last_bytes is reset and the request sent. Failures as for collection, except that a
    // LINEERROR (even an empty one) gives "Tally error: {text}" (see ElementStream).
    ElementStream stream(const std::string& object_type, const std::string& fetch, const std::string& tag,
                         std::optional<Date> from_date = std::nullopt, std::optional<Date> to_date = std::nullopt);
    // The same for a collection with a filter or a summary (tally::Query).
    ElementStream stream(const tally::Query& query, const std::string& tag, std::optional<Date> from_date = std::nullopt,
                         std::optional<Date> to_date = std::nullopt);

    // The size beyond which an answer read whole is refused: tally::MAX_WHOLE_ANSWER unless
    // set (tests set less).
    std::size_t whole_answer_limit() const { return whole_limit_; }
    void set_whole_answer_limit(std::size_t bytes) { whole_limit_ = bytes; }

    // Bytes of the body of the last streamed answer, as far as it was read.
    std::int64_t last_bytes() const { return last_bytes_; }
    // Bytes of the bodies of every answer read so far, whole and streamed: what this client
    // has asked of Tally.
    std::int64_t bytes_read() const { return bytes_read_; }
    // Seconds of the last stream spent waiting for Tally: sending (with the attempts and
    // the waits between them) and every read.
    double last_wait() const { return last_wait_; }

    // The request document as sent (UTF-16LE led by FF FE).
    std::string request(const std::string& object_type, const std::string& fetch, std::optional<Date> from_date,
                        std::optional<Date> to_date) const;
    std::string request(const tally::Query& query, std::optional<Date> from_date, std::optional<Date> to_date) const;

private:
    class TimedReader;
    struct Answer;
    // Sends a request document with its attempts; the answer's headers have arrived.
    std::unique_ptr<Answer> open(const std::string& document);

    std::string url_;
    std::string company_;
    std::int64_t timeout_;
    Clock* clock_;
    std::size_t whole_limit_ = tally::MAX_WHOLE_ANSWER;
    int attempts_ = tally::ATTEMPTS;
    std::function<void(const TallyRetry&)> on_retry_;
    std::int64_t last_bytes_ = 0;
    std::int64_t bytes_read_ = 0;
    double last_wait_ = 0.0;
};

}  // namespace orvane
