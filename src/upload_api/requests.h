// The upload API version 1 as a server reads a request: the endpoint and session its path
// names, the method each endpoint takes, the sequence header, and every JSON body with
// exactly the members its endpoint asks for, each of its kind and within its length. Both
// servers of the API read their requests here (orvane-server and the test stand-in), so
// that they accept and refuse alike and say so in the same words; what each then does with
// a request (sessions, their state, the full-reload rules) is its own.
//
// A check that fails throws a Refusal, which the server answers with its status and the
// JSON body {"error": text}. Texts name endpoints, members, tables, columns and line
// numbers, never a value received: they reach the client's messages and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/tables/catalogue.h"

namespace orvane::upload_api {

using Json = nlohmann::ordered_json;

// A request refused: answered with `status` (below 500) and {"error": error}.
struct Refusal {
    int status;
    std::string error;
};

[[noreturn]] void refuse(int status, std::string error);

// The JSON error body of an answer: {"error": text}.
std::string error_body(const std::string& text);

// Every endpoint's path begins so.
inline constexpr std::string_view PREFIX = "/api/v1/";

// The endpoint a path after PREFIX names ("sync/{id}/company/begin" gives "begin"): "pair",
// "start", "begin", "rows", "commit", "keep", "loaded", "finish", "report", "abort", or ""
// for no endpoint. `session` gets the session id of a sync/{id}/... path, else is emptied.
std::string classify(const std::string& path, std::string& session);

// Refuses (404) a path that names no endpoint (classify gave "").
void check_endpoint(const std::string& endpoint);
// Refuses (405) a method other than the endpoint's: GET for loaded, POST for the others.
void check_method(const std::string& endpoint, const std::string& method);

// Limits on names and messages are in characters, as the client cuts them: UTF-8 bytes that
// continue a character do not count.
std::size_t chars_of(const std::string& text);

// A version 4 UUID in lower case, as the client makes session ids.
bool is_uuid4(const std::string& s);

// A name of the catalogue's tables.
bool is_table(const std::string& name);

// JSON bodies, member by member.
// Refuses (415) a JSON body sent as another type.
void check_json_type(const std::string& content_type);
Json parse_json(const std::string& body);
// The body must be an object with exactly these members, in this order.
void expect_members(const Json& body, std::initializer_list<const char*> names);
// A member that must be a text.
const std::string& text_member(const Json& body, const char* name);

// The body of each endpoint: parsed, with its members checked. Checks that depend on a
// session's state come after, in the server; so do the checks below that take their own
// call, which a server makes once its state allows the request.
struct Pairing {
    std::string code;
    std::string device;  // at most 100 characters; may be empty
};
Pairing read_pairing(const std::string& body);

struct Start {
    std::string session;                 // a version 4 UUID
    std::vector<std::string> companies;  // at least one, none empty
    std::string client;                  // at most 200 characters
};
Start read_start(const std::string& body);

// company/begin and company/keep: {"company": name}.
std::string read_company(const std::string& body);

// company/commit: {"company": name, "rows": {table: count, ...}}.
struct Commit {
    std::string company;
    Json rows;  // checked by commit_counts
};
Commit read_commit(const std::string& body);
// The counts a commit sent, in its order, each the whole number of rows of a table of the
// catalogue and equal to what the server holds for the company (`held`: table to rows; a
// table held with rows must be named). A count that differs is refused with 409.
std::vector<std::pair<std::string, std::int64_t>> commit_counts(const Json& rows,
                                                                const std::map<std::string, std::int64_t>& held);

// finish: {}.
void read_finish(const std::string& body);

// report: {"status": word, "checks": text, "message": text}.
struct Report {
    std::string status;
    std::string checks;
    std::string message;
};
Report read_report(const std::string& body);
// The status is the word of a run that reached finish (ok, checks_failed, partial) and the
// message at most 1000 characters.
void check_report(const Report& report);

// abort: {"message": text}, at most 1000 characters.
std::string read_abort(const std::string& body);

// rows?table=T: the head of a batch and its lines. The table is the query's only parameter
// (`table` when the query names one), the body JSON lines, gzip-compressed, one line feed
// between two rows and none after the last. Returns the table.
struct BatchHead {
    std::size_t query_params = 0;
    std::optional<std::string> table;
    std::string content_type;
    std::string content_encoding;
};
const Table& check_batch(const BatchHead& head, const std::string& lines);
// Where the `number`-th line (from 1) of a batch of `table` stands in a refusal's text:
// "rows for {table}: line {number}".
std::string line_place(std::string_view table, std::size_t number);
// Calls `each(line, number)` for every line of a batch that check_batch let through.
template <class Each>
void for_each_line(std::string_view lines, Each&& each) {
    std::size_t number = 0;
    for (std::size_t start = 0; start <= lines.size();) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        each(lines.substr(start, end - start), ++number);
        start = end + 1;
    }
}
// The `number`-th row of a batch of `table` is refused when its company column holds
// another company than the open one.
void check_row_company(std::string_view table, std::size_t number, std::string_view company, const std::string& open);

// loaded: no sequence number and no query.
void check_loaded(bool has_seq, bool has_query);

// X-Sync-Seq, the sequence number of a request of a session: refused when missing (`text`
// absent) or not a decimal number.
std::int64_t sequence_number(const std::optional<std::string>& text);
// True when `seq` repeats the session's last request (`same_as_last`: the same request
// again), whose answer is to be sent again; false for the next request. A number used for
// another request, and one not after the last, are refused (409). `text` is the header.
bool repeats_last(const std::string& text, std::int64_t seq, std::int64_t last_seq, bool same_as_last);

}  // namespace orvane::upload_api
