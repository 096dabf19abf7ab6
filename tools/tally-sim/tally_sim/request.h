// What a request document asks for: the collection's object type and fields, the company
// and the period (the static variables SVCURRENTCOMPANY, SVFROMDATE and SVTODATE), and what
// the request's own TDL adds to the collection: a FILTER naming SYSTEM TYPE="Formulae"
// conditions, or a summary of a source collection (SOURCECOLLECTION, BY, AGGRCOMPUTE,
// COMPUTE) as TDL's summary collections make one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

class Formula;

// A summary collection: objects grouped by the BY methods, each group one object carrying
// the aggregates of its members.
struct Summary {
    struct By {
        std::string name, method;  // "OrvaneDay : $Date"
    };
    struct Aggregate {
        std::string name, kind, method;  // "OrvaneCount : Sum : $OrvaneOne" (kind Sum, Max, Min or Last)
    };
    std::vector<By> by;
    std::vector<Aggregate> aggregates;
    // COMPUTE methods of the source collection: name to a whole number.
    std::vector<std::pair<std::string, std::int64_t>> computed;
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
    // The conditions every object must meet (the FILTERs of the collection or of a summary's
    // source), all of them.
    std::vector<std::shared_ptr<const Formula>> filters;
    std::optional<Summary> summary;
};

// Reads a request body (any of the encodings Tally accepts). Never throws.
Request parse_request(std::string_view body);

// YYYYMMDD, or Tally's other form d-Mon-yyyy; nothing when it does not read.
std::optional<Date> parse_tally_date(std::string_view text);

std::string lower(std::string_view text);

}  // namespace orvane::sim
