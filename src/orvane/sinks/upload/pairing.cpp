#include "orvane/sinks/upload/pairing.h"

#include <stdexcept>

#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"

namespace orvane {

Pairing pair_device(Api& api, std::string_view code, std::string_view device) {
    auto answer = api.call("POST", "pair",
                           Json::object({{"code", text::trim_ascii(code)}, {"device", text::cut_chars(device, 100)}}));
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
