/*
 * Holds a rows line to the table's columns, and hands out a JSON request's body once its content
 * type is checked. check_line works from the outside in: JSON syntax, object, member count, then
 * name and kind of each member, and last the company in the first column. The first mismatch ends
 * the check through refuse, whose text names the line and, from there on, the member or column.
 */
#include "requests.h"

#include <cctype>

#include "orvane/values/date.h"

namespace upload_server {

namespace {

// "YYYY-MM-DD HH:MM:SS", as the writer gives a date-time.
bool is_date_time(const std::string& s) {
    // The length test comes first, so the fixed positions read here and below exist.
    if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    if (!orvane::Date::parse_iso(s.substr(0, 10))) return false;
    // Reads two digits at a position and holds them to a highest value: "23" at 11 gives 2 * 10 +
    // 3 = 23 and passes, "24" does not. Seconds stop at 59, so a leap second fails.
    auto two = [&](std::size_t at, int max) {
        if (!std::isdigit(static_cast<unsigned char>(s[at])) || !std::isdigit(static_cast<unsigned char>(s[at + 1])))
            return false;
        return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
    };
    return two(11, 23) && two(14, 59) && two(17, 59);
}

}  // namespace

void check_line(const orvane::Table& table, const std::string& company, const std::string& line,
                std::size_t number) {
    auto where = api::line_place(table.name, number);
    Json row;
    try {
        row = Json::parse(line);
    } catch (const Json::exception&) {
        refuse(400, where + " is not JSON");
    }
    if (!row.is_object()) refuse(400, where + " is not a JSON object");
    // With the counts equal, the loop below can walk members and columns in step.
    if (row.size() != table.width())
        refuse(400, where + " has " + std::to_string(row.size()) + " members, the table has " +
                        std::to_string(table.width()) + " columns");
    std::size_t i = 0;
    for (auto& [key, value] : row.items()) {
        // i has moved on by the time a message is built, so it numbers members from 1.
        const auto& column = table.columns[i++];
        if (key != column.name)
            refuse(400, where + ": member " + std::to_string(i) + " should be column '" + std::string(column.name) +
                            "'");
        // Stays false for a kind the switch does not name, so such a value is refused.
        bool ok = false;
        switch (column.kind) {
            case orvane::Kind::text:
                ok = value.is_string();
                break;
            case orvane::Kind::date:
                // The string test must come first: get_ref throws on a value of another type.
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
                // JSON true and false are not integers, so a flag has to be written as 0 or 1.
                ok = value.is_number_integer() && (value == 0 || value == 1);
                break;
        }
        if (!ok)
            refuse(400, where + ": column '" + std::string(column.name) + "' is not a " +
                            orvane::kind_name(column.kind));
        // Done only after the kind check, since get_ref needs the first column's value to be a
        // string.
        if (i == 1) api::check_row_company(table.name, number, value.get_ref<const std::string&>(), company);
    }
}

// The reference points into the request, so it must not outlive it.
const std::string& json_body(const httplib::Request& req) {
    api::check_json_type(req.get_header_value("Content-Type"));
    return req.body;
}

}  // namespace upload_server
