#include "tally_sim/request.h"

#include <expat.h>

#include <cctype>
#include <map>
#include <vector>

#include "tally_sim/text.h"

namespace orvane::sim {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

Fetch::Fetch(std::string_view list) {
    all_ = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string field = lower(trim(list.substr(start, comma - start)));
        start = comma + 1;
        if (field.empty()) continue;
        if (field == "*") all_ = true;
        for (std::size_t dot = field.find('.'); dot != std::string::npos; dot = field.find('.', dot + 1))
            lists_.insert(field.substr(0, dot));
        fields_.insert(std::move(field));
    }
    if (fields_.empty()) all_ = true;
}

bool Fetch::has(std::string_view field) const { return all_ || fields_.count(std::string(field)) > 0; }

bool Fetch::has_list(std::string_view list) const { return all_ || lists_.count(std::string(list)) > 0; }

std::optional<Date> parse_tally_date(std::string_view text) {
    text = trim(text);
    if (text.size() == 8) {
        int y = 0, m = 0, d = 0;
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
    if (a == std::string_view::npos || a == b) return std::nullopt;
    static const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string mon = lower(text.substr(a + 1, b - a - 1));
    int m = 0;
    for (int i = 0; i < 12; ++i)
        if (mon.substr(0, 3) == MONTHS[i]) m = i + 1;
    try {
        int d = std::stoi(std::string(text.substr(0, a)));
        int y = std::stoi(std::string(text.substr(b + 1)));
        if (y < 100) y += 2000;
        if (m == 0 || !Date::valid(y, m, d)) return std::nullopt;
        return Date{y, m, d};
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Collects the text of every element by its path of upper-case tags ("ENVELOPE/HEADER/ID");
// a path seen twice keeps its texts joined by commas (TDL allows several FETCH lines).
struct Collector {
    std::vector<std::string> path;
    std::vector<std::string> text;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> collection_name;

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
        if (tag == "COLLECTION") {
            for (int i = 0; attrs[i]; i += 2) {
                if (lower(attrs[i]) == "name") self->collection_name["NAME"] = attrs[i + 1];
            }
        }
    }
    static void end(void* data, const XML_Char*) {
        auto* self = static_cast<Collector*>(data);
        std::string key = self->joined();
        std::string value(trim(self->text.back()));
        auto [it, inserted] = self->values.emplace(key, value);
        if (!inserted && !value.empty()) it->second += (it->second.empty() ? "" : ",") + value;
        self->path.pop_back();
        self->text.pop_back();
    }
    static void chars(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<Collector*>(data);
        if (!self->text.empty()) self->text.back().append(s, static_cast<std::size_t>(len));
    }
};

// The value of the first path that ends with `suffix`.
const std::string* find_suffix(const std::map<std::string, std::string>& values, std::string_view suffix) {
    for (const auto& [key, value] : values) {
        if (key.size() >= suffix.size() && std::string_view(key).substr(key.size() - suffix.size()) == suffix &&
            (key.size() == suffix.size() || key[key.size() - suffix.size() - 1] == '/'))
            return &value;
    }
    return nullptr;
}

}  // namespace

Request parse_request(std::string_view body) {
    Request req;
    req.utf16 = body.size() >= 2 && (body[1] == 0 || (static_cast<unsigned char>(body[0]) == 0xff &&
                                                       static_cast<unsigned char>(body[1]) == 0xfe) ||
                                      (static_cast<unsigned char>(body[0]) == 0xfe &&
                                       static_cast<unsigned char>(body[1]) == 0xff));
    std::string text = decode_request(body);
    Collector c;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, &Collector::start, &Collector::end);
    XML_SetCharacterDataHandler(parser, &Collector::chars);
    bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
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
    const std::string* type = find_suffix(c.values, "COLLECTION/TYPE");
    auto name = c.collection_name.find("NAME");
    if (!type || name == c.collection_name.end() || lower(name->second) != lower(req.report_id)) {
        req.problem = "Could not find Collection '" + req.report_id + "'";
        return req;
    }
    req.object_type = *type;
    req.fetch_text = get("COLLECTION/FETCH");
    req.fetch = Fetch(req.fetch_text);
    if (const std::string* company = find_suffix(c.values, "STATICVARIABLES/SVCURRENTCOMPANY"))
        req.company = *company;
    if (const std::string* from = find_suffix(c.values, "STATICVARIABLES/SVFROMDATE")) req.from = parse_tally_date(*from);
    if (const std::string* to = find_suffix(c.values, "STATICVARIABLES/SVTODATE")) req.to = parse_tally_date(*to);
    req.understood = true;
    return req;
}

}  // namespace orvane::sim
