/*
 * Makes one POST to "pair" and builds the Pairing from its answer; the token is returned, not
 * stored in `api`, so later authenticated calls need an Api constructed with it.
 */
#include "orvane/sinks/upload/pairing.h"

#include <stdexcept>

#include "orvane/sinks/upload/answers.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"

namespace orvane {

Pairing pair_device(Api& api, std::string_view code, std::string_view device) {
    auto answer = api.call("POST", "pair",
                           Json::object({{"code", text::trim_ascii(code)}, {"device", text::cut_chars(device, 100)}}));
    Pairing p;
    p.friend_name = upload::answer_text(answer, "friend", "pair");
    p.token = upload::answer_text(answer, "token", "pair");
    return p;
}

}  // namespace orvane
