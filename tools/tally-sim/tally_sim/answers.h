// Tally's answers to collection exports, written from the generated books into an XmlOut:
// only the fields the request fetches, balances as of the requested period's end, vouchers
// of the requested days, generated one day at a time.
#pragma once

#include <string_view>

#include "tally_sim/books.h"
#include "tally_sim/faults.h"
#include "tally_sim/request.h"
#include "tally_sim/xml.h"

namespace orvane::sim {

// The answer to an understood collection request for a loaded company. Returns false when
// the sink stopped it.
bool write_collection(const Books& books, const Company& company, const Request& request, const Hit& hit,
                      XmlOut& out);

// Tally's error answer: a LINEERROR with the sentence, STATUS 0.
void write_line_error(XmlOut& out, std::string_view sentence);

// Tally's answer to a request it cannot read at all.
void write_unknown_request(XmlOut& out);

}  // namespace orvane::sim
