#include "orvane/sinks/upload/api.h"

// The upload API client: request forming, the two retry counters, error texts.
#include <cctype>
#include <optional>

#include "orvane/http/client.h"
#include "orvane/http/retry.h"
#include "orvane/sinks/upload/answers.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

// The server's "error" text can be long (a stack trace, a quoted request); messages and log
// lines keep its start only.
constexpr std::size_t ERROR_CHARS = 500;

// Later entries of the same name (compared without case, as HTTP does) replace earlier ones
// in their place.
void put_header(HeaderList& headers, const std::string& name, const std::string& value) {
    auto same = [&](const std::string& other) {
        if (other.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(other[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                return false;
        }
        return true;
    };
    for (auto& h : headers) {
        if (same(h.first)) {
            h = {name, value};
            return;
        }
    }
    headers.emplace_back(name, value);
}

}  // namespace

Api::Api(std::string_view base_url, std::string token, Log& log, int timeout, Clock& clock)
    : token_(std::move(token)), log_(log), timeout_(timeout), clock_(clock) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    base_ = std::string(base_url) + std::string(API_PREFIX);
}

namespace {

// The text for an error answer, and the server's own words in it when it gave some.
struct ErrorText {
    std::string message;
    std::optional<std::string> server_text;
};

ErrorText error_text(int status, std::string_view reason, std::string_view body) {
    try {
        auto parsed = nlohmann::json::parse(body);
        if (parsed.is_object()) {
            auto it = parsed.find("error");
            if (it != parsed.end()) {
                // A text stands as it is; any other value as its JSON text.
                std::string error = it->is_string() ? it->get<std::string>() : it->dump();
                const std::string prefix = "HTTP " + std::to_string(status) + ": ";
                std::string message = text::cut_chars(prefix + error, ERROR_CHARS);
                std::string own = message.substr(prefix.size());
                return ErrorText{std::move(message), std::move(own)};
            }
        }
    } catch (const nlohmann::json::exception&) {
        // not JSON, or not UTF-8: the status line alone
    }
    return ErrorText{"HTTP " + std::to_string(status) + " " + std::string(reason), std::nullopt};
}

}  // namespace

std::string Api::error_message(int status, std::string_view reason, std::string_view body) {
    return error_text(status, reason, body).message;
}

nlohmann::json Api::call(std::string_view method, std::string_view path, const std::optional<Json>& payload,
                         std::optional<std::string_view> body, const HeaderList& headers) {
    // Forming the request, once: the same bytes and headers go out on every retry, so a
    // numbered request repeats its number.
    HeaderList sent;
    put_header(sent, "Authorization", "Bearer " + token_);
    std::string json_body;
    if (!body && payload) {
        json_body = dump(*payload);
        put_header(sent, "Content-Type", "application/json");
        body = json_body;
    }
    for (auto& [name, value] : headers) put_header(sent, name, value);

    http::Request request;
    request.method = std::string(method);
    request.url = base_ + std::string(path);  // nothing escaped: paths and table names are ours
    request.headers = std::move(sent);
    if (body) request.body = std::string(*body);
    http::Options options;
    options.timeout = timeout_;

    last_call_attempts_ = 0;
    RetryBudget budget(SERVER_ERROR_ATTEMPTS);
    while (true) {
        std::string error;
        std::optional<int> wait;
        ++last_call_attempts_;
        try {
            auto answer = channel_.send(request, options);
            may_have_reached_ = true;
            if (answer.status >= 200 && answer.status <= 299) {
                return upload::parse_answer(answer.body, std::string(method) + " " + std::string(path));
            }
            ErrorText told = error_text(answer.status, answer.reason, answer.body);
            if (answer.status < 500) throw UploadRejected(told.message, std::move(told.server_text));
            error = std::move(told.message);
            if (answer.status == 502 || answer.status == 503 || answer.status == 504)
                wait = budget.unreachable();
            else
                wait = budget.answered();
        } catch (const http::Failure& e) {
            if (e.kind() != http::FailureKind::refused && e.kind() != http::FailureKind::name_not_resolved &&
                e.kind() != http::FailureKind::tls)
                may_have_reached_ = true;
            error = std::string("cannot reach the server: ") + http::kind_name(e.kind()) + ": " + e.description();
            wait = budget.unreachable();
        }
        if (!wait) {
            throw UploadError(std::string(method) + " " + std::string(path) + " failed " +
                                  std::to_string(budget.failures()) + " times: " + error,
                              budget.answered_count() == 0);
        }
        log_.warning("%.*s %.*s failed (%s), retrying in %d s", static_cast<int>(method.size()), method.data(),
                     static_cast<int>(path.size()), path.data(), error.c_str(), *wait);
        clock_.sleep(*wait);
    }
}

}  // namespace orvane
