#include "requests.h"

#include <cctype>
#include <utility>
#include <vector>

#include "orvane/values/date.h"

namespace upload_server {

namespace {

// "YYYY-MM-DD HH:MM:SS", as the writer gives a date-time.
bool is_date_time(const std::string& s) {
    if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    if (!orvane::Date::parse_iso(s.substr(0, 10))) return false;
    auto two = [&](std::size_t at, int max) {
        if (!std::isdigit(static_cast<unsigned char>(s[at])) || !std::isdigit(static_cast<unsigned char>(s[at + 1])))
            return false;
        return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
    };
    return two(11, 23) && two(14, 59) && two(17, 59);
}

}  // namespace

void refuse(int status, std::string error) { throw Refusal{status, std::move(error)}; }

std::size_t chars_of(const std::string& text) {
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars;
}

std::string error_body(const std::string& text) { return Json{{"error", text}}.dump(); }

std::string classify(const std::string& path, std::string& session) {
    session.clear();
    if (path == "pair") return "pair";
    if (path == "sync/start") return "start";
    if (path.rfind("sync/", 0) != 0) return "";
    auto rest = path.substr(5);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return "";
    session = rest.substr(0, slash);
    auto what = rest.substr(slash + 1);
    if (what == "company/begin") return "begin";
    if (what == "rows") return "rows";
    if (what == "company/commit") return "commit";
    if (what == "company/keep") return "keep";
    if (what == "loaded") return "loaded";
    if (what == "finish") return "finish";
    if (what == "report") return "report";
    if (what == "abort") return "abort";
    return "";
}

bool is_uuid4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    if (s[14] != '4') return false;
    return s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b';
}

void check_line(const orvane::Table& table, const std::string& company, const std::string& line,
                std::size_t number) {
    auto where = "rows for " + std::string(table.name) + ": line " + std::to_string(number);
    Json row;
    try {
        row = Json::parse(line);
    } catch (const Json::exception&) {
        refuse(400, where + " is not JSON");
    }
    if (!row.is_object()) refuse(400, where + " is not a JSON object");
    if (row.size() != table.width())
        refuse(400, where + " has " + std::to_string(row.size()) + " members, the table has " +
                        std::to_string(table.width()) + " columns");
    std::size_t i = 0;
    for (auto& [key, value] : row.items()) {
        const auto& column = table.columns[i++];
        if (key != column.name)
            refuse(400, where + ": member " + std::to_string(i) + " should be column '" + std::string(column.name) +
                            "'");
        bool ok = false;
        switch (column.kind) {
            case orvane::Kind::text:
                ok = value.is_string();
                break;
            case orvane::Kind::date:
                ok = value.is_string() && orvane::Date::parse_iso(value.get_ref<const std::string&>()).has_value();
                break;
            case orvane::Kind::date_time:
                ok = value.is_string() && is_date_time(value.get_ref<const std::string&>());
                break;
            case orvane::Kind::money:
            case orvane::Kind::decimal2:
            case orvane::Kind::decimal4:
                // The writer gives every decimal a point or an exponent.
                ok = value.is_number_float();
                break;
            case orvane::Kind::whole:
                ok = value.is_number_integer();
                break;
            case orvane::Kind::flag:
                ok = value.is_number_integer() && (value == 0 || value == 1);
                break;
        }
        if (!ok)
            refuse(400, where + ": column '" + std::string(column.name) + "' is not a " +
                            orvane::kind_name(column.kind));
        if (i == 1 && value.get_ref<const std::string&>() != company)
            refuse(400, where + ": column 'company' is not the open company");
    }
}

Json parse_body(const httplib::Request& req) {
    auto type = req.get_header_value("Content-Type");
    if (type != "application/json") refuse(415, "expected Content-Type application/json");
    try {
        return Json::parse(req.body);
    } catch (const Json::exception&) {
        refuse(400, "the body is not JSON");
    }
}

void expect_members(const Json& body, std::initializer_list<const char*> names) {
    if (!body.is_object()) refuse(400, "the body is not a JSON object");
    std::vector<std::string> want(names.begin(), names.end());
    std::vector<std::string> got;
    for (auto& [key, value] : body.items()) got.push_back(key);
    if (got != want) {
        std::string list;
        for (auto& w : want) list += (list.empty() ? "" : ", ") + w;
        refuse(400, "the body must hold the members " + (list.empty() ? std::string("(none)") : list) +
                        " in this order");
    }
}

const std::string& text_member(const Json& body, const char* name) {
    const auto& v = body.at(name);
    if (!v.is_string()) refuse(400, std::string("\"") + name + "\" must be a text");
    return v.get_ref<const std::string&>();
}

}  // namespace upload_server
