// What the upload API accepts of a request, checked before the server acts on it: the
// endpoint its path names, JSON bodies with exactly the members asked for, the lines of a
// rows batch against their table's columns, lengths in characters. A check that fails
// throws a Refusal, which the server answers with its status and an "error" text.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "orvane/tables/catalogue.h"

namespace upload_server {

using Json = nlohmann::ordered_json;

// A refusal: answered with a status below 500 and an "error" text. Texts name tables,
// columns and line numbers, never the values received, since they reach the client's
// messages and logs.
struct Refusal {
    int status;
    std::string error;
};

[[noreturn]] void refuse(int status, std::string error);

// The server's JSON error body: {"error": text}.
std::string error_body(const std::string& text);

// Limits on names and messages are in characters, as the client cuts them: UTF-8 bytes that
// continue a character do not count.
std::size_t chars_of(const std::string& text);

// The kind of request a path after /api/v1/ names, as in Fault::endpoint ("" for an
// unknown path); `session` gets the session id of a sync/{id}/... path, else is emptied.
std::string classify(const std::string& path, std::string& session);

// A version 4 UUID in lower case, as the client makes session ids.
bool is_uuid4(const std::string& s);

// Checks the `number`-th line of a rows batch of `table` sent for the open `company`: a JSON
// object with the table's columns as its members in catalogue order, each value of its
// column's kind, the company column holding the open company.
void check_line(const orvane::Table& table, const std::string& company, const std::string& line,
                std::size_t number);

// The body of a JSON request (Content-Type application/json), parsed.
Json parse_body(const httplib::Request& req);
// The body must be an object with exactly these members, in this order.
void expect_members(const Json& body, std::initializer_list<const char*> names);
// A member that must be a text.
const std::string& text_member(const Json& body, const char* name);

}  // namespace upload_server
