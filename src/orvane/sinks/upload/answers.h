// What the upload client reads from the server's answers, apart from sending the requests,
// so that every reading of server text is one function of that text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::upload {

// A success answer's body as JSON: an empty object for a blank body. A body that is not JSON
// throws nlohmann::json::parse_error whose text names `request` and where the answer broke,
// and quotes nothing of the answer.
nlohmann::json parse_answer(std::string_view body, std::string_view request);

// The "vouchers" of an answer to company/keep: 0 when the answer has none (or null).
// Throws std::runtime_error for a value that is not a whole number of 64 bits.
std::int64_t kept_vouchers(const nlohmann::json& answer);

// The "companies" of an answer to loaded. Throws std::runtime_error when the answer holds no
// list of texts.
std::vector<std::string> loaded_companies(const nlohmann::json& answer);

// The text member `key` of an answer to `request`. Throws std::runtime_error when the
// answer holds no such text or an empty one.
std::string answer_text(const nlohmann::json& answer, const char* key, const char* request);

}  // namespace orvane::upload
