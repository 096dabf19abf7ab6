// The API client of the upload server (version 1). No database password reaches the PC: the
// device token obtained by pairing authenticates every request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/http/client.h"
#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/values/errors.h"

namespace orvane {

inline constexpr std::string_view API_PREFIX = "/api/v1/";
// Seconds: the bound of each wait on the connection (not of the whole request).
inline constexpr int REQUEST_TIMEOUT = 900;
// A request gives up at its third answered server error.
inline constexpr int SERVER_ERROR_ATTEMPTS = 3;

// Request headers in the order given; a later entry of the same name wins.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The API client. One request per call, a bearer token on each; failures to reach the
// server (no answer, 502, 503, 504) are retried on UNREACHABLE_WAITS, other server errors
// twice, and a refusal (status below 500) fails at once as UploadRejected. Waits go through
// the clock and are announced on the log. Error texts come from the server's "error" member
// only, cut to 500 characters. The requests of one Api go out over one kept-open connection
// (a new one only when the server closed it or it stayed idle too long).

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
    // Connections opened to the server so far.
    long connections() const { return channel_.connections(); }

    // Whether any request of this client may have reached the server: it answered once, or
    // an attempt failed after the request could have arrived (a time-out, a connection cut).
    // False while every attempt was refused, named a host with no address or failed its TLS
    // handshake, so that a caller knows there is nothing the server could have opened.
    bool may_have_reached() const { return may_have_reached_; }
    // Attempts made by the last call (1 when its first attempt was answered).
    int last_call_attempts() const { return last_call_attempts_; }

private:
    std::string base_;
    std::string token_;
    Log& log_;
    int timeout_;
    Clock& clock_;
    bool may_have_reached_ = false;
    int last_call_attempts_ = 0;
    http::Channel channel_;
};

}  // namespace orvane
