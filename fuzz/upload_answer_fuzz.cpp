// The upload client's readers of server answers: a body as JSON, then every member the
// client reads from one (the kept vouchers, the loaded companies, the pairing's texts), and
// the error text of an error answer. Each may refuse an answer with its exception; nothing
// else may happen.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "orvane/sinks/upload/answers.h"
#include "orvane/sinks/upload/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)orvane::Api::error_message(500, "Internal Server Error", body);
    nlohmann::json answer;
    try {
        answer = orvane::upload::parse_answer(body, "POST fuzz");
    } catch (const nlohmann::json::parse_error&) {
        return 0;
    }
    auto refused = [](auto read) {
        try {
            read();
        } catch (const std::runtime_error&) {
        }
    };
    refused([&] { (void)orvane::upload::kept_vouchers(answer); });
    refused([&] { (void)orvane::upload::loaded_companies(answer); });
    refused([&] { (void)orvane::upload::answer_text(answer, "token", "pair"); });
    return 0;
}
