/*
 * Turns the raw pieces of an HTTP request into name and value lists and one checked user and
 * password, or a Failure. The URL's query text and the parts of a form both become Parameters,
 * which keep their order and repeats. `credentials` reads the headers itself but takes the
 * parameters ready made, so that list has to be built first. Nothing here keeps state between
 * calls.
 */
#include "request.h"

#include <httplib.h>

#include <cctype>
#include <strings.h>

namespace chfront {

namespace {

// An escape is decoded when two hex digits follow the percent sign: "%41" gives 4 * 16 + 1 = 65,
// an 'A'. A cut or malformed one such as "%4" or "%zz" stays as written; no input is refused.
std::string form_decode(std::string_view s) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto value = [](char c) {
        return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    };
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            r += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
            r += static_cast<char>(value(s[i + 1]) * 16 + value(s[i + 2]));
            i += 2;
        } else {
            r += c;
        }
    }
    return r;
}

Failure refused(std::string message) {
    return failure(codes::authentication_failed, "AUTHENTICATION_FAILED", std::move(message));
}

Failure mixed(const char* one, const char* other) {
    return refused(std::string("Invalid authentication: it is not allowed to use ") + one + " and " + other +
                   " simultaneously.");
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

Parameters form_parameters(std::string_view target) {
    Parameters out;
    auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value. The first '=' divides a pair: "a=b=c" gives "a" the value "b=c", and a bare "a" gets
    // an empty value.
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;  // "?&a=b" and "a=b&&c=d", which a server skips too
        auto eq = pair.find('=');
        out.emplace_back(form_decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    return out;
}

std::optional<std::string> first(const Parameters& params, std::string_view name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

std::variant<Parameters, Failure> form_fields(const std::vector<FormPart>& parts) {
    Parameters out;
    for (const auto& part : parts) {
        // One part with a file name fails the whole form, and the fields gathered before it are
        // dropped.
        if (!part.filename.empty()) {
            return failure(codes::not_implemented, "NOT_IMPLEMENTED",
                           "External data (the part '" + part.name + "' of the form) is not supported by this ClickHouse front.");
        }
        out.emplace_back(part.name, part.content);
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    // `bits` gathers six bits per character and `count` says how many of its low bits are not yet
    // written out. For "TWE=" the first two characters give 12 bits: the top 8 are 77 ('M') and 4
    // remain. The third makes 10, giving 97 ('a') and 2 left over, which are dropped.
    unsigned bits = 0;
    int count = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = value(c);
        // After a '=', nothing but more '=' and line breaks may follow.
        if (v < 0 || padding) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::variant<Credentials, Failure> credentials(const httplib::Request& req, const Parameters& params) {
    // Empty headers count as absent, as on a server (a client may send both, always).
    std::string user = req.get_header_value("X-ClickHouse-User");
    std::string password = req.get_header_value("X-ClickHouse-Key");
    // A password header alone is enough to choose this way, and is then refused for its empty user
    // name instead of falling back to "default".
    const bool has_headers = !user.empty() || !password.empty();
    // This and the parameters count by presence, not content: an empty Authorization header or
    // "?user=" still takes part in the conflict checks below.
    const bool has_authorization = req.has_header("Authorization");
    const bool has_parameters = first(params, "user").has_value() || first(params, "password").has_value();
    if (req.has_header("X-ClickHouse-Quota") && first(params, "quota_key")) {
        return failure(codes::bad_arguments, "BAD_ARGUMENTS",
                       "Invalid authentication: it is not allowed to use quota key as HTTP header and as parameter "
                       "simultaneously.");
    }

    if (has_headers) {
        if (user.empty()) return refused("Got an empty user name from X-ClickHouse HTTP headers.");
        if (has_authorization) return mixed("X-ClickHouse HTTP headers", "Authorization HTTP header");
        if (has_parameters) return mixed("X-ClickHouse HTTP headers", "authentication via parameters");
        return Credentials{user, password};
    }
    if (has_authorization) {
        if (has_parameters) return mixed("Authorization HTTP header", "authentication via parameters");
        std::string value = trim(req.get_header_value("Authorization"));
        std::size_t space = value.find_first_of(" \t");
        std::string scheme = value.substr(0, space);
        std::string info = space == std::string::npos ? std::string() : trim(value.substr(space));
        if (strcasecmp(scheme.c_str(), "Basic") != 0) {
            return refused("Invalid authentication: '" + scheme + "' HTTP Authorization scheme is not supported.");
        }
        auto decoded = base64_decode(info);
        if (!decoded) return refused("Invalid authentication: the Basic credentials are not Base64.");
        // The first colon ends the user name, so "bob:a:b" is user "bob" with password "a:b";
        // without a colon the password is empty.
        auto colon = decoded->find(':');
        Credentials c{decoded->substr(0, colon), colon == std::string::npos ? std::string() : decoded->substr(colon + 1)};
        if (c.user.empty()) return refused("Got an empty user name from Authorization HTTP header.");
        return c;
    }
    // "default" replaces a missing user parameter, not an empty one: "?password=x" is user
    // "default", while "?user=" is refused below.
    Credentials c{first(params, "user").value_or("default"), first(params, "password").value_or("")};
    if (c.user.empty()) return refused("Got an empty user name from authentication via parameters.");
    return c;
}

}  // namespace chfront
