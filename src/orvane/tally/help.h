// What a person is told when Tally does not answer: the steps that switch on Tally's XML
// port. The desktop app's help and orvane-export's hint are the same text but for their last
// step, which names where the port was given.
#pragma once

#include <string>
#include <string_view>

namespace orvane::tally {

// "Tally is not answering on port {port}. Check that:", then the steps
// "  1. Tally is open, with your companies loaded.",
// "  2. In Tally: Help (F1) > Settings > Connectivity > Client/Server configuration:",
// "     'TallyPrime acts as' = Both (or Server), Port = {port}. Restart Tally after changing it."
// and "  3. " followed by `last_step`, joined by line feeds (none at the end).
std::string not_answering_help(int port, std::string_view last_step);

// The port of a Tally address: "http://localhost:9000/" gives 9000; an address that names
// none gives the scheme's (80, or 443 for https).
int port_of(std::string_view url);

}  // namespace orvane::tally
