#include "orvane/sinks/upload/answers.h"

#include <stdexcept>

namespace orvane::upload {

namespace {

bool only_blanks(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

}  // namespace

nlohmann::json parse_answer(std::string_view body, std::string_view request) {
    if (only_blanks(body)) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        // The reader's own text quotes the last token it read, which for a string that never
        // ends is the rest of the body: server text, unbounded, on its way into messages and
        // the log. Only where the answer broke goes on.
        throw nlohmann::json::parse_error::create(e.id, e.byte, "the answer to " + std::string(request) + " is not JSON",
                                                  nullptr);
    } catch (const nlohmann::json::exception&) {
        // A number beyond a double ("1e400") is no parse_error but out_of_range, with the
        // number quoted: refused as the same failure, quoting nothing.
        throw nlohmann::json::parse_error::create(101, 0,
                                                  "the answer to " + std::string(request) + " holds a number out of range",
                                                  nullptr);
    }
}

std::int64_t kept_vouchers(const nlohmann::json& answer) {
    if (!answer.is_object()) return 0;
    auto it = answer.find("vouchers");
    if (it == answer.end() || it->is_null()) return 0;
    // get<std::int64_t>() of a fraction or a number beyond 64 bits converts out of range:
    // only whole numbers that fit are a count.
    if (it->is_number_unsigned()) {  // is_number_integer() holds for these too
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    throw std::runtime_error("the upload server's answer to keep holds no whole number of \"vouchers\"");
}

std::vector<std::string> loaded_companies(const nlohmann::json& answer) {
    const nlohmann::json* companies = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("companies");
        if (it != answer.end()) companies = &*it;
    }
    if (!companies || !companies->is_array())
        throw std::runtime_error("the upload server's answer to loaded holds no \"companies\"");
    std::vector<std::string> names;
    for (const auto& name : *companies) {
        if (!name.is_string()) throw std::runtime_error("the upload server's answer to loaded holds a company that is no text");
        names.push_back(name.get<std::string>());
    }
    return names;
}

std::string answer_text(const nlohmann::json& answer, const char* key, const char* request) {
    // An empty text is no answer either: stored, an empty token would forget the pairing the
    // PC had while the user is told that it is paired now.
    if (!answer.is_object()) throw std::runtime_error(std::string("the upload server's answer to ") + request + " holds no \"" + key + "\"");
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw std::runtime_error(std::string("the upload server's answer to ") + request + " holds no \"" + key + "\"");
    return it->get<std::string>();
}

}  // namespace orvane::upload
