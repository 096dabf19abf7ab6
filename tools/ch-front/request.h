// What a ClickHouse server reads from an HTTP request before it runs anything: the URL's
// parameters, the fields of a multipart form, and who is asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "failure.h"

namespace httplib {
struct Request;
}

namespace chfront {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The parameters of a request target, read as an HTML form: a plus sign stands for a blank
// and percent escapes are decoded (cpp-httplib keeps a plus sign as it is).
Parameters form_parameters(std::string_view target);

// The first value of `name`, if any: a server takes the first of repeated names.
std::optional<std::string> first(const Parameters& params, std::string_view name);

// A part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string filename;  // empty for a field
    std::string content;
};

// The fields of a multipart form: a server takes "query" and "param_*" fields from it. A part
// with a file name is a table of external data, which this front does not hold and refuses
// (NOT_IMPLEMENTED).
std::variant<Parameters, Failure> form_fields(const std::vector<FormPart>& parts);

struct Credentials {
    std::string user;
    std::string password;
};

// The user and password of a request, taken as a server takes them: from the
// X-ClickHouse-User and X-ClickHouse-Key headers, or HTTP Basic authentication, or the
// user and password parameters (user "default" when none is given). Using two of these at
// once is refused with AUTHENTICATION_FAILED, in the server's words.
std::variant<Credentials, Failure> credentials(const httplib::Request& req, const Parameters& params);

// Standard Base64 (padding optional, line breaks ignored); nullopt for other characters.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace chfront
