/*
 * Composes the advice shown when Tally does not answer and works out which port an address means.
 */
#include "orvane/tally/help.h"

#include <charconv>

namespace orvane::tally {

std::string not_answering_help(int port, std::string_view last_step) {
    const std::string number = std::to_string(port);
    return "Tally is not answering on port " + number +
           ". Check that:\n"
           "  1. Tally is open, with your companies loaded.\n"
           "  2. In Tally: Help (F1) > Settings > Connectivity > Client/Server configuration:\n"
           "     'TallyPrime acts as' = Both (or Server), Port = " +
           number + ". Restart Tally after changing it.\n  3. " + std::string(last_step);
}

int port_of(std::string_view url) {
    const bool https = url.substr(0, 8) == "https://";
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    const auto colon = url.rfind(':');
    // "[::1]:9000": the port follows the bracket; "[::1]" alone has none.
    if (colon != std::string_view::npos && (url.find(']') == std::string_view::npos || colon > url.find(']'))) {
        // The digits must fill the rest and lie within 1 to 65535; "9000x", "0" or "70000" fall
        // through to the scheme's default.
        int port = 0;
        auto digits = url.substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535) return port;
    }
    return https ? 443 : 80;
}

}  // namespace orvane::tally
