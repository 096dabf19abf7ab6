/*
 * Turns the XML body of a Tally export request into a Request that says which objects, fields,
 * period and filters are wanted. The body is decoded and run once through expat, whose callbacks
 * fill a Collector with element texts, collection definitions and formulae. Only then does
 * parse_request look up the collection named in the header and, for a summary, its source
 * collection, since definitions may come in any order. A request that cannot be served comes back
 * with `problem` filled in; `understood` is set as the very last step.
 */
#include "tally_sim/request.h"

#include <expat.h>

#include <cctype>
#include <map>
#include <vector>

#include "tally_sim/formula.h"
#include "tally_sim/text.h"

namespace orvane::sim {

// Works byte by byte, so it is meant for tags, field names and keywords in ASCII. The cast to
// unsigned char is needed because std::tolower is undefined for negative values, which the bytes
// of é would be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {
// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

// Field names are stored trimmed and in lower case. "Date, Entries.Amount" gives the fields `date`
// and `entries.amount`, and the list `entries`.
Fetch::Fetch(std::string_view list) {
    all_ = false;
    std::size_t start = 0;
    // With <= a list that ends in a comma still gets its empty last field, which is skipped. After
    // the last field `start` is size + 1, which ends the loop.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string field = lower(trim(list.substr(start, comma - start)));
        start = comma + 1;
        if (field.empty()) continue;
        if (field == "*") all_ = true;
        // Each prefix before a dot counts as a list: "a.b.c" adds both "a" and "a.b", so the outer
        // levels are known to be wanted too.
        for (std::size_t dot = field.find('.'); dot != std::string::npos; dot = field.find('.', dot + 1))
            lists_.insert(field.substr(0, dot));
        fields_.insert(std::move(field));
    }
    // An empty list, or one of commas and blanks only, asks for everything.
    if (fields_.empty()) all_ = true;
}

// The name must be passed in lower case, as it is compared with the stored names unchanged.
bool Fetch::has(std::string_view field) const { return all_ || fields_.count(std::string(field)) > 0; }

// Knows only names that came before a dot; a list fetched by its bare name is found by `has`
// instead.
bool Fetch::has_list(std::string_view list) const { return all_ || lists_.count(std::string(list)) > 0; }

std::optional<Date> parse_tally_date(std::string_view text) {
    text = trim(text);
    if (text.size() == 8) {
        int y = 0, m = 0, d = 0;
        // Checking all digits first means the std::stoi calls below cannot throw or accept a sign.
        for (std::size_t i = 0; i < 8; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        }
        y = std::stoi(std::string(text.substr(0, 4)));
        m = std::stoi(std::string(text.substr(4, 2)));
        d = std::stoi(std::string(text.substr(6, 2)));
        if (!Date::valid(y, m, d)) return std::nullopt;
        return Date{y, m, d};
    }
    // 1-Apr-2024
    std::size_t a = text.find('-'), b = text.rfind('-');
    // Two different hyphens are needed to separate day, month and year.
    if (a == std::string_view::npos || a == b) return std::nullopt;
    static const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string mon = lower(text.substr(a + 1, b - a - 1));
    int m = 0;
    // The first three letters decide, so "Apr" and "April" both give 4. With no match m stays 0,
    // which is refused below.
    for (int i = 0; i < 12; ++i)
        if (mon.substr(0, 3) == MONTHS[i]) m = i + 1;
    // std::stoi throws when there is no number or it is too large; either way the text is simply
    // not a date.
    try {
        int d = std::stoi(std::string(text.substr(0, a)));
        int y = std::stoi(std::string(text.substr(b + 1)));
        // A two-digit year belongs to this century: "01-Apr-24" is in 2024.
        if (y < 100) y += 2000;
        if (m == 0 || !Date::valid(y, m, d)) return std::nullopt;
        return Date{y, m, d};
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Collects the text of every element by its path of upper-case tags ("ENVELOPE/HEADER/ID");
// a path seen twice keeps its texts joined by commas (TDL allows several FETCH lines). The
// collections the request defines and its SYSTEM formulae are collected each on their own,
// since a request may define several collections.
struct CollectionDef {
    std::string name;
    // A tag may be repeated within one collection, so each keeps a list of its texts in document
    // order.
    std::map<std::string, std::vector<std::string>> attributes;  // TYPE, FETCH, FILTER, BY ...
    std::string joined(const std::string& attribute) const {
        auto it = attributes.find(attribute);
        if (it == attributes.end()) return {};
        std::string out;
        for (const auto& v : it->second) {
            // Empty texts are left out so that they add no stray commas: "Name", "" and "Date"
            // give "Name,Date".
            if (v.empty()) continue;
            if (!out.empty()) out += ",";
            out += v;
        }
        return out;
    }
};

// `path` and `text` are parallel stacks: `start` pushes to both and `end` pops both, so the last
// entry of each belongs to the innermost open element. The callbacks are static because expat
// takes plain function pointers; `data` is the Collector given to XML_SetUserData.
struct Collector {
    std::vector<std::string> path;
    std::vector<std::string> text;
    std::map<std::string, std::string> values;
    std::vector<CollectionDef> collections;
    std::map<std::string, std::string> formulae;  // lower-case name to text
    int collection_depth = -1;                     // depth of the open COLLECTION element
    std::string formula_name;                      // of the open SYSTEM TYPE="Formulae"

    std::string joined() const {
        std::string out;
        for (const auto& p : path) {
            if (!out.empty()) out += '/';
            out += p;
        }
        return out;
    }
    static void start(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Collector*>(data);
        std::string tag = name;
        for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        self->path.push_back(tag);
        self->text.emplace_back();
        // Only the outermost COLLECTION opens a definition. The depth is taken after the push, so
        // it counts this element too.
        if (tag == "COLLECTION" && self->collection_depth < 0) {
            self->collection_depth = static_cast<int>(self->path.size());
            self->collections.emplace_back();
            // Expat passes attributes as alternating names and values, ended by a null pointer.
            for (int i = 0; attrs[i]; i += 2) {
                if (lower(attrs[i]) == "name") self->collections.back().name = attrs[i + 1];
            }
        }
        if (tag == "SYSTEM") {
            std::string type, formula;
            for (int i = 0; attrs[i]; i += 2) {
                if (lower(attrs[i]) == "type") type = lower(attrs[i + 1]);
                if (lower(attrs[i]) == "name") formula = attrs[i + 1];
            }
            // Any SYSTEM element of another type clears the name, so its text is not stored as a
            // formula.
            self->formula_name = type == "formulae" ? lower(formula) : std::string();
        }
    }
    static void end(void* data, const XML_Char*) {
        auto* self = static_cast<Collector*>(data);
        std::string key = self->joined();
        std::string value(trim(self->text.back()));
        auto [it, inserted] = self->values.emplace(key, value);
        // `emplace` leaves an existing entry alone, so a repeated path is appended here. The comma
        // is dropped while the earlier text is empty.
        if (!inserted && !value.empty()) it->second += (it->second.empty() ? "" : ",") + value;
        const int depth = static_cast<int>(self->path.size());
        // Only direct children are attributes: for a COLLECTION at depth 6, a FETCH at depth 7
        // counts and anything deeper does not.
        if (self->collection_depth > 0 && depth == self->collection_depth + 1) {
            self->collections.back().attributes[self->path.back()].push_back(value);
        }
        if (depth == self->collection_depth) self->collection_depth = -1;
        if (self->path.back() == "SYSTEM" && !self->formula_name.empty()) {
            // A later formula of the same name replaces the earlier one.
            self->formulae[self->formula_name] = value;
            self->formula_name.clear();
        }
        self->path.pop_back();
        self->text.pop_back();
    }
    static void chars(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<Collector*>(data);
        // Expat may deliver one text in several pieces, so they are appended and read only when
        // the element ends.
        if (!self->text.empty()) self->text.back().append(s, static_cast<std::size_t>(len));
    }
};

// The value of the first path that ends with `suffix`.
const std::string* find_suffix(const std::map<std::string, std::string>& values, std::string_view suffix) {
    // The map is sorted, so the first match is the first by path in text order, not the first in
    // the document.
    for (const auto& [key, value] : values) {
        // The match must start at a whole tag: "HEADER/ID" is found in "ENVELOPE/HEADER/ID" but
        // not in "ENVELOPE/SUBHEADER/ID".
        if (key.size() >= suffix.size() && std::string_view(key).substr(key.size() - suffix.size()) == suffix &&
            (key.size() == suffix.size() || key[key.size() - suffix.size() - 1] == '/'))
            return &value;
    }
    return nullptr;
}

// Names compare without regard to case, and the first definition wins. The pointer leads into the
// vector, which must not grow while it is in use.
const CollectionDef* find_collection(const std::vector<CollectionDef>& all, std::string_view name) {
    for (const auto& c : all) {
        if (lower(c.name) == lower(name)) return &c;
    }
    return nullptr;
}

// "A : B : C" into its trimmed parts.
std::vector<std::string> parts(std::string_view text) {
    // There is at least one part, even for empty text, and empty parts are kept, so callers can
    // check the form by the count alone.
    std::vector<std::string> out;
    while (true) {
        auto colon = text.find(':');
        out.emplace_back(trim(text.substr(0, colon)));
        if (colon == std::string_view::npos) return out;
        text.remove_prefix(colon + 1);
    }
}

// The FILTER names of a collection, each a formula the request defines.
bool read_filters(const CollectionDef& c, const Collector& all, Request& req) {
    auto it = c.attributes.find("FILTER");
    if (it == c.attributes.end()) return true;
    for (const auto& names : it->second) {
        std::string_view rest = names;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string name = lower(trim(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (name.empty()) continue;
            auto formula = all.formulae.find(name);
            if (formula == all.formulae.end()) {
                req.problem = "Could not find Formula '" + name + "'";
                return false;
            }
            try {
                // The formula is parsed here, so an exception from its constructor becomes the
                // answer's problem text before any data is read.
                req.filters.push_back(std::make_shared<const Formula>(formula->second));
            } catch (const std::exception& e) {
                req.problem = e.what();
                return false;
            }
        }
    }
    return true;
}

// BY and AGGRCOMPUTE are read from the summary collection itself, COMPUTE from its source.
// `req.summary` is filled only after all of them have passed.
bool read_summary(const CollectionDef& c, const CollectionDef& source, Request& req) {
    Summary s;
    for (const auto& by : c.attributes.count("BY") ? c.attributes.at("BY") : std::vector<std::string>{}) {
        auto p = parts(by);
        if (p.size() != 2 || lower(p[1]) != "$date") {
            req.problem = "tally-sim groups a summary by $Date only, not '" + by + "'";
            return false;
        }
        s.by.push_back({p[0], p[1]});
    }
    for (const auto& compute : source.attributes.count("COMPUTE") ? source.attributes.at("COMPUTE") : std::vector<std::string>{}) {
        auto p = parts(compute);
        std::int64_t v = 0;
        try {
            std::size_t used = 0;
            v = p.size() == 2 ? std::stoll(p[1], &used) : 0;
            // std::stoll stops at the first character it cannot use: "12abc" uses 2 of 5
            // characters and is refused. The throw lands in the handler below, together with those
            // for missing or too large numbers.
            if (p.size() != 2 || used != p[1].size()) throw std::invalid_argument("");
        } catch (const std::exception&) {
            req.problem = "tally-sim computes whole numbers only, not '" + compute + "'";
            return false;
        }
        s.computed.push_back({lower(p[0]), v});
    }
    for (const auto& aggregate : c.attributes.count("AGGRCOMPUTE") ? c.attributes.at("AGGRCOMPUTE") : std::vector<std::string>{}) {
        auto p = parts(aggregate);
        // A wrong number of parts leaves the kind empty, which the next test refuses. "Total : Sum
        // : $Amount" becomes Total, sum and $Amount.
        std::string kind = p.size() == 3 ? lower(p[1]) : "";
        if (kind != "sum" && kind != "max" && kind != "min" && kind != "last") {
            req.problem = "tally-sim cannot aggregate '" + aggregate + "'";
            return false;
        }
        s.aggregates.push_back({p[0], kind, p[2]});
    }
    if (s.by.empty()) {
        req.problem = "A summary collection needs a BY";
        return false;
    }
    req.summary = std::move(s);
    return true;
}

}  // namespace

Request parse_request(std::string_view body) {
    Request req;
    // UTF-16 is recognised by either byte order mark or, without one, by a zero second byte, as in
    // "<" sent low byte first (3C 00).
    req.utf16 = body.size() >= 2 && (body[1] == 0 || (static_cast<unsigned char>(body[0]) == 0xff &&
                                                       static_cast<unsigned char>(body[1]) == 0xfe) ||
                                      (static_cast<unsigned char>(body[0]) == 0xfe &&
                                       static_cast<unsigned char>(body[1]) == 0xff));
    std::string text = decode_request(body);
    Collector c;
    // Naming the encoding here makes expat ignore the one the document declares, which may no
    // longer fit the decoded text.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, &Collector::start, &Collector::end);
    XML_SetCharacterDataHandler(parser, &Collector::chars);
    bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // Freed before the result is checked, so the failure path releases the parser too.
    XML_ParserFree(parser);
    if (!parsed) {
        req.problem = "Unknown Request, cannot be processed";
        return req;
    }
    auto get = [&](std::string_view suffix) -> std::string {
        const std::string* v = find_suffix(c.values, suffix);
        return v ? *v : std::string();
    };
    std::string tally_request = lower(get("ENVELOPE/HEADER/TALLYREQUEST"));
    std::string kind = lower(get("ENVELOPE/HEADER/TYPE"));
    req.report_id = get("ENVELOPE/HEADER/ID");
    if (tally_request != "export" || kind != "collection") {
        req.problem = "Unknown Request, cannot be processed";
        return req;
    }
    const CollectionDef* collection = find_collection(c.collections, req.report_id);
    const CollectionDef* source = nullptr;
    if (collection && collection->attributes.count("SOURCECOLLECTION")) {
        source = find_collection(c.collections, collection->joined("SOURCECOLLECTION"));
        if (!source) {
            req.problem = "Could not find Collection '" + collection->joined("SOURCECOLLECTION") + "'";
            return req;
        }
    }
    // For a summary, TYPE and FILTER come from the source collection, while FETCH below is still
    // read from the requested one.
    const CollectionDef* typed = source ? source : collection;
    if (!collection || !typed->attributes.count("TYPE")) {
        req.problem = "Could not find Collection '" + req.report_id + "'";
        return req;
    }
    req.object_type = typed->joined("TYPE");
    req.fetch_text = collection->joined("FETCH");
    req.fetch = Fetch(req.fetch_text);
    if (const std::string* company = find_suffix(c.values, "STATICVARIABLES/SVCURRENTCOMPANY"))
        req.company = *company;
    // A date that cannot be read leaves the bound unset, just as if it had not been sent.
    if (const std::string* from = find_suffix(c.values, "STATICVARIABLES/SVFROMDATE")) req.from = parse_tally_date(*from);
    if (const std::string* to = find_suffix(c.values, "STATICVARIABLES/SVTODATE")) req.to = parse_tally_date(*to);
    if (!read_filters(*typed, c, req)) return req;
    if (source && !read_summary(*collection, *source, req)) return req;
    req.understood = true;
    return req;
}

}  // namespace orvane::sim
