// What a request document asks for: the collection's object type and fields, the company
// and the period (the static variables SVCURRENTCOMPANY, SVFROMDATE and SVTODATE).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "orvane/values/date.h"

namespace orvane::sim {

// The FETCH list: TDL method names separated by commas, a sub-list's method written as the
// list's name, a point and the method. Matched without regard to case, as TDL does.
class Fetch {
public:
    Fetch() = default;
    explicit Fetch(std::string_view list);
    // An empty list or "*" fetches everything.
    bool all() const { return all_; }
    // "ledgstregdetails.gstin", "guid" ...
    bool has(std::string_view field) const;
    // Whether any method of that sub-list ("allledgerentries") or deeper is fetched.
    bool has_list(std::string_view list) const;

private:
    bool all_ = true;
    std::unordered_set<std::string> fields_, lists_;
};

struct Request {
    bool understood = false;     // a collection export this server can answer
    std::string problem;         // why not, for the error answer
    std::string report_id;       // HEADER/ID
    std::string object_type;     // COLLECTION/TYPE as sent
    std::string fetch_text;
    Fetch fetch;
    std::optional<std::string> company;  // SVCURRENTCOMPANY
    std::optional<Date> from, to;        // SVFROMDATE, SVTODATE
    bool utf16 = true;                   // the request came in UTF-16
};

// Reads a request body (any of the encodings Tally accepts). Never throws.
Request parse_request(std::string_view body);

// YYYYMMDD, or Tally's other form d-Mon-yyyy; nothing when it does not read.
std::optional<Date> parse_tally_date(std::string_view text);

std::string lower(std::string_view text);

}  // namespace orvane::sim
