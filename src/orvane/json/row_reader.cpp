#include "orvane/json/row_reader.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane::json {

namespace {

using nlohmann::json;

bool two_digits(std::string_view s, std::size_t at, int max, int& out) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return out <= max;
}

std::optional<DateTime> parse_date_time(std::string_view s) {
    if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto date = Date::parse_iso(s.substr(0, 10));
    if (!date) return std::nullopt;
    DateTime dt{*date, 0, 0, 0};
    if (!two_digits(s, 11, 23, dt.hour) || !two_digits(s, 14, 59, dt.minute) || !two_digits(s, 17, 59, dt.second))
        return std::nullopt;
    return dt;
}

// The number as written, rounded to the column's places. The writer gives the shortest
// digits of the decimal's double, so reading those digits as a decimal (not through a
// double) and rounding gives back the decimal itself; the exponent form of very large or
// small values goes through the double it stands for.
std::optional<Decimal> parse_decimal(std::string_view text, int places) {
    if (auto exact = Decimal::parse(text)) return exact->rounded(places);
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !(value == value) || value > 1e30 || value < -1e30) return std::nullopt;
    char fixed[64];
    std::snprintf(fixed, sizeof fixed, "%.*f", places, value);
    auto d = Decimal::parse(fixed);
    if (!d) return std::nullopt;
    return d->rounded(places);
}

int places_of(Kind kind) { return kind == Kind::decimal4 ? 4 : 2; }

// Builds the row while nlohmann's parser walks the line, so that nothing but the row is
// allocated and the first wrong member stops the walk.
class RowHandler final : public nlohmann::json_sax<json> {
public:
    explicit RowHandler(const Table& table) : table_(table) { row_.reserve(table.width()); }

    Row take() { return std::move(row_); }
    const std::string& error() const { return error_; }

    bool start_object(std::size_t) override {
        if (depth_++ != 0) return fail("a member holds an object");
        return true;
    }
    bool end_object() override {
        --depth_;
        if (row_.size() != table_.width())
            return fail("has " + std::to_string(row_.size()) + " members, the table has " +
                        std::to_string(table_.width()) + " columns");
        return true;
    }
    bool start_array(std::size_t) override { return fail(depth_ == 0 ? "is not a JSON object" : "a member holds a list"); }
    bool end_array() override { return false; }
    bool key(string_t& name) override {
        std::size_t i = row_.size();
        if (i >= table_.width())
            return fail("has more members than the table's " + std::to_string(table_.width()) + " columns");
        if (name != table_.columns[i].name)
            return fail("member " + std::to_string(i + 1) + " should be column '" +
                        std::string(table_.columns[i].name) + "'");
        return true;
    }
    bool null() override { return value_kind_error(); }
    bool boolean(bool) override { return value_kind_error(); }
    bool binary(binary_t&) override { return value_kind_error(); }
    bool number_integer(number_integer_t n) override { return whole(n, std::to_string(n)); }
    bool number_unsigned(number_unsigned_t n) override {
        if (n > static_cast<number_unsigned_t>(INT64_MAX)) return value_kind_error();
        return whole(static_cast<std::int64_t>(n), std::to_string(n));
    }
    bool number_float(number_float_t, const string_t& text) override {
        if (!in_member()) return value_kind_error();
        Kind kind = column().kind;
        if (kind != Kind::money && kind != Kind::decimal2 && kind != Kind::decimal4) return value_kind_error();
        auto d = parse_decimal(text, places_of(kind));
        if (!d) return value_kind_error();
        row_.emplace_back(*d);
        return true;
    }
    bool string(string_t& text) override {
        if (!in_member()) return value_kind_error();
        switch (column().kind) {
            case Kind::text:
                row_.emplace_back(std::move(text));
                return true;
            case Kind::date:
                if (auto d = Date::parse_iso(text); d && text.size() == 10) {
                    row_.emplace_back(*d);
                    return true;
                }
                return value_kind_error();
            case Kind::date_time:
                if (auto dt = parse_date_time(text)) {
                    row_.emplace_back(*dt);
                    return true;
                }
                return value_kind_error();
            case Kind::money:
            case Kind::decimal2:
            case Kind::decimal4:
            case Kind::whole:
            case Kind::flag:
                return value_kind_error();
        }
        return value_kind_error();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (error_.empty()) error_ = "is not JSON";
        return false;
    }

private:
    bool in_member() const { return depth_ == 1 && row_.size() < table_.width(); }
    const Column& column() const { return table_.columns[row_.size()]; }

    bool whole(std::int64_t n, const std::string& text) {
        if (!in_member()) return value_kind_error();
        switch (column().kind) {
            case Kind::whole:
                row_.emplace_back(n);
                return true;
            case Kind::flag:
                if (n != 0 && n != 1) return value_kind_error();
                row_.emplace_back(n);
                return true;
            case Kind::money:
            case Kind::decimal2:
            case Kind::decimal4:
                if (auto d = parse_decimal(text, places_of(column().kind))) {
                    row_.emplace_back(*d);
                    return true;
                }
                return value_kind_error();
            case Kind::text:
            case Kind::date:
            case Kind::date_time:
                return value_kind_error();
        }
        return value_kind_error();
    }
    bool value_kind_error() {
        if (depth_ == 0) return fail("is not a JSON object");
        if (row_.size() >= table_.width()) return fail("has more members than the table has columns");
        return fail("column '" + std::string(column().name) + "' is not a " + kind_name(column().kind));
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    const Table& table_;
    Row row_;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

Row read_row(const Table& table, std::string_view line) {
    RowHandler handler(table);
    bool ok = json::sax_parse(line.begin(), line.end(), &handler, nlohmann::detail::input_format_t::json, true);
    if (!ok || !handler.error().empty()) {
        throw RowError(handler.error().empty() ? "is not a JSON object" : handler.error());
    }
    Row row = handler.take();
    if (row.size() != table.width()) throw RowError("is not a JSON object");
    return row;
}

}  // namespace orvane::json
