#include "orvane/sinks/upload/pairing.h"

#include <stdexcept>

#include "orvane/sinks/upload/batch.h"

namespace orvane {

Pairing pair_device(Api& api, std::string_view code, std::string_view device) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t first = 0, last = code.size();
    while (first < last && blank(code[first])) ++first;
    while (last > first && blank(code[last - 1])) --last;
    auto answer = api.call("POST", "pair",
                           Json::object({{"code", code.substr(first, last - first)}, {"device", cut_chars(device, 100)}}));
    // An empty text is no answer either: stored, an empty token would forget the pairing the
    // PC had while the user is told that it is paired now.
    auto text = [&](const char* key) {
        if (!answer.is_object() || !answer.contains(key) || !answer[key].is_string() ||
            answer[key].get_ref<const std::string&>().empty())
            throw std::runtime_error(std::string("the upload server's answer to pair holds no \"") + key + "\"");
        return answer[key].get<std::string>();
    };
    Pairing p;
    p.friend_name = text("friend");
    p.token = text("token");
    return p;
}

}  // namespace orvane
