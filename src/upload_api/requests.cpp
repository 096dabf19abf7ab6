/*
 * Turns the raw parts of an upload request (path, method, headers, body) into checked values; the
 * first check that fails leaves through refuse() as a thrown Refusal. The functions share no
 * state: whatever a check needs to know about a session, such as the rows held or the last
 * sequence number, comes in as an argument. The readers of JSON bodies run one chain: parse_json,
 * then expect_members, then text_member for each text. That order matters, because text_member
 * looks its member up with at() and counts on expect_members having proved it is there.
 */
#include "upload_api/requests.h"

#include <algorithm>
#include <set>

#include "orvane/run/status.h"

namespace orvane::upload_api {

void refuse(int status, std::string error) { throw Refusal{status, std::move(error)}; }

// dump() escapes quotes and control characters, so the text goes in as it is; it has to be valid
// UTF-8, or dump() throws.
std::string error_body(const std::string& text) { return Json{{"error", text}}.dump(); }

std::string classify(const std::string& path, std::string& session) {
    // Cleared first, so that the early returns below cannot leave the id of an earlier call in
    // place.
    session.clear();
    if (path == "pair") return "pair";
    if (path == "sync/start") return "start";
    if (path.rfind("sync/", 0) != 0) return "";
    auto rest = path.substr(5);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return "";
    // For "sync/abc/company/begin" the first slash after "sync/" splits "abc" from
    // "company/begin". The id is set before the rest is recognised and its form is not checked, so
    // an unknown ending returns "" with `session` filled.
    session = rest.substr(0, slash);
    auto what = rest.substr(slash + 1);
    if (what == "company/begin") return "begin";
    if (what == "rows") return "rows";
    if (what == "company/commit") return "commit";
    if (what == "company/keep") return "keep";
    if (what == "loaded") return "loaded";
    if (what == "finish") return "finish";
    if (what == "report") return "report";
    if (what == "abort") return "abort";
    return "";
}

void check_endpoint(const std::string& endpoint) {
    if (endpoint.empty()) refuse(404, "no such endpoint");
}

void check_method(const std::string& endpoint, const std::string& method) {
    // Any name but "loaded" counts as POST here, even "", so check_endpoint has to come first.
    if (method != (endpoint == "loaded" ? "GET" : "POST")) refuse(405, "method " + method + " is not allowed here");
}

std::size_t chars_of(const std::string& text) {
    std::size_t chars = 0;
    // A continuation byte has 10 as its top two bits and is not counted: "é" is C3 A9, of which
    // only C3 adds one.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars;
}

bool is_uuid4(const std::string& s) {
    // The fixed positions read below are in range only because of this check.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version; position 19 opens the fourth, whose
    // top bits 10 leave 8, 9, a or b.
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool is_table(const std::string& name) { return std::find(TABLES.begin(), TABLES.end(), name) != TABLES.end(); }

void check_json_type(const std::string& content_type) {
    if (content_type != "application/json") refuse(415, "expected Content-Type application/json");
}

Json parse_json(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception&) {
        // The parser's own message can quote the body, so it is dropped. refuse() never returns,
        // which is why nothing follows the catch.
        refuse(400, "the body is not JSON");
    }
}

void expect_members(const Json& body, std::initializer_list<const char*> names) {
    if (!body.is_object()) refuse(400, "the body is not a JSON object");
    std::vector<std::string> want(names.begin(), names.end());
    std::vector<std::string> got;
    for (auto& [key, value] : body.items()) got.push_back(key);
    // An ordered_json keeps its members as they were sent, so this compares order too: {"device":
    // ..., "code": ...} is refused for a pairing.
    if (got != want) {
        std::string list;
        for (auto& w : want) list += (list.empty() ? "" : ", ") + ("\"" + w + "\"");
        refuse(400, want.empty() ? "the body must be an empty JSON object" : "the body must hold " + list);
    }
}

// The result refers into `body`, so callers copy it before their local Json goes away.
const std::string& text_member(const Json& body, const char* name) {
    const auto& value = body.at(name);
    if (!value.is_string()) refuse(400, std::string("\"") + name + "\" must be a text");
    return value.get_ref<const std::string&>();
}

Pairing read_pairing(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"code", "device"});
    Pairing pairing{text_member(json, "code"), text_member(json, "device")};
    if (chars_of(pairing.device) > 100) refuse(400, "the device name is longer than 100 characters");
    return pairing;
}

Start read_start(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"session", "companies", "client"});
    Start start;
    start.session = text_member(json, "session");
    if (!is_uuid4(start.session)) refuse(400, "the session id is not a version 4 UUID in lower case");
    const auto& list = json.at("companies");
    if (!list.is_array() || list.empty()) refuse(400, "\"companies\" must be a list of names");
    for (auto& c : list) {
        // The kind is tested first because get_ref throws its own exception, not a Refusal, on a
        // value that is no string. A name given twice is kept twice.
        if (!c.is_string() || c.get_ref<const std::string&>().empty()) refuse(400, "\"companies\" must be a list of names");
        start.companies.push_back(c.get<std::string>());
    }
    start.client = text_member(json, "client");
    if (chars_of(start.client) > 200) refuse(400, "the client text is longer than 200 characters");
    return start;
}

std::string read_company(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"company"});
    return text_member(json, "company");
}

Commit read_commit(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"company", "rows"});
    Commit commit;
    commit.company = text_member(json, "company");
    commit.rows = std::move(json.at("rows"));
    return commit;
}

// The comparison runs both ways. With 3 rows held for table A and 5 for B, {"A": 3} passes the
// first loop and is refused by the second, for B; had B been held with 0 rows, it could be left
// out.
std::vector<std::pair<std::string, std::int64_t>> commit_counts(const Json& rows,
                                                                const std::map<std::string, std::int64_t>& held) {
    if (!rows.is_object()) refuse(400, "\"rows\" must be an object of table names and counts");
    std::set<std::string> named;
    std::vector<std::pair<std::string, std::int64_t>> sent;
    for (auto& [table, count] : rows.items()) {
        if (!is_table(table)) refuse(400, "no such table: " + table);
        // A count written 3.0 is a float and is refused. One above the signed 64-bit range turns
        // negative in the conversion, so the second test catches it.
        if (!count.is_number_integer() || count.get<std::int64_t>() < 0)
            refuse(400, "the count of " + table + " is not a whole number");
        auto found = held.find(table);
        std::int64_t has = found == held.end() ? 0 : found->second;
        if (has != count.get<std::int64_t>())
            refuse(409, "row counts differ for " + table + ": " + std::to_string(count.get<std::int64_t>()) +
                            " sent, " + std::to_string(has) + " received");
        named.insert(table);
        sent.emplace_back(table, count.get<std::int64_t>());
    }
    for (auto& [table, has] : held) {
        if (!named.count(table) && has != 0)
            refuse(409, "row counts differ for " + table + ": none sent, " + std::to_string(has) + " received");
    }
    return sent;
}

void read_finish(const std::string& body) { expect_members(parse_json(body), {}); }

Report read_report(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"status", "checks", "message"});
    return Report{text_member(json, "status"), text_member(json, "checks"), text_member(json, "message")};
}

void check_report(const Report& report) {
    auto word = status_of_word(report.status);
    // Words that status_of_word knows but that are not among these three are refused like unknown
    // ones.
    if (!word || (*word != RunStatus::ok && *word != RunStatus::checks_failed && *word != RunStatus::partial))
        refuse(400, "unknown status word");
    if (chars_of(report.message) > 1000) refuse(400, "the report message is longer than 1000 characters");
}

std::string read_abort(const std::string& body) {
    Json json = parse_json(body);
    expect_members(json, {"message"});
    std::string message = text_member(json, "message");
    if (chars_of(message) > 1000) refuse(400, "the abort message is longer than 1000 characters");
    return message;
}

const Table& check_batch(const BatchHead& head, const std::string& lines) {
    if (head.query_params != 1 || !head.table) refuse(400, "rows takes exactly the query table");
    if (!is_table(*head.table)) refuse(400, "no such table: " + *head.table);
    if (head.content_type != "application/x-ndjson") refuse(415, "rows must be sent as application/x-ndjson");
    if (head.content_encoding != "gzip") refuse(415, "rows must be gzip-compressed");
    // Must stand before the next check, since back() on an empty string is undefined.
    if (lines.empty()) refuse(400, "a batch holds at least one row");
    // for_each_line would take a closing line feed as the start of one more, empty line.
    if (lines.back() == '\n') refuse(400, "a batch has no line feed after its last row");
    return table(*head.table);
}

std::string line_place(std::string_view table, std::size_t number) {
    return "rows for " + std::string(table) + ": line " + std::to_string(number);
}

void check_row_company(std::string_view table, std::size_t number, std::string_view company, const std::string& open) {
    if (company != open) refuse(400, line_place(table, number) + ": column 'company' is not the open company");
}

void check_loaded(bool has_seq, bool has_query) {
    if (has_seq) refuse(400, "loaded carries no X-Sync-Seq");
    if (has_query) refuse(400, "loaded takes no query");
}

std::int64_t sequence_number(const std::optional<std::string>& text) {
    if (!text) refuse(400, "X-Sync-Seq is missing");
    // At most 18 digits stay below the 64-bit limit, so stoll cannot overflow. Emptiness needs its
    // own test because all_of is true for an empty text; the digit test keeps out the signs and
    // blanks stoll would accept.
    if (text->empty() || text->size() > 18 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        refuse(400, "X-Sync-Seq is not a decimal number");
    return std::stoll(*text);
}

// With last_seq 4, a 4 is a repeat if the request is the same and a 409 if not, 3 is a 409, and 5
// is new, as is 9: gaps are accepted. While last_seq is 0, a 0 is refused by the second test, so
// numbering starts at 1 or above.
bool repeats_last(const std::string& text, std::int64_t seq, std::int64_t last_seq, bool same_as_last) {
    if (seq == last_seq && seq > 0) {
        if (!same_as_last) refuse(409, "X-Sync-Seq " + text + " was used for another request");
        return true;
    }
    if (seq <= last_seq) refuse(409, "X-Sync-Seq " + text + " comes after " + std::to_string(last_seq));
    return false;
}

}  // namespace orvane::upload_api
