/*
 * Builds typed rows for the sink tests from plain text. table_row() lays out a full row in the
 * column order of the table, with empty values, and then replaces the named columns with text
 * converted according to their kind. company_rows() calls it over and over to fill a map from
 * table name to rows, with voucher lines that refer to their voucher by guid. The results depend
 * on nothing but the arguments and the table definitions, so the same call gives the same rows
 * again.
 */
#include "support/sink_rows.h"

#include <span>
#include <stdexcept>

#include "orvane/json/writer.h"

namespace orvane::testing {

namespace {

// Converts text to the type a column of this kind holds. Dates, date-times and decimals that do
// not parse throw std::invalid_argument with the text in the message, so a typing mistake in a
// test shows up where the row is built.
Value value_of(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::text:
            return text;
        case Kind::date: {
            auto d = Date::parse_iso(text);
            if (!d) throw std::invalid_argument("not a date: " + text);
            return *d;
        }
        case Kind::date_time: {
            // Fields are read at fixed positions, hence the length check: in "2025-04-02 09:05:03"
            // the date fills 0 to 9, and the hour 9, minute 5 and second 3 start at 11, 14 and 17.
            auto d = Date::parse_iso(text.substr(0, 10));
            if (!d || text.size() != 19) throw std::invalid_argument("not a date-time: " + text);
            return DateTime{*d, std::stoi(text.substr(11, 2)), std::stoi(text.substr(14, 2)), std::stoi(text.substr(17, 2))};
        }
        case Kind::money:
        case Kind::decimal2:
        case Kind::decimal4: {
            auto d = Decimal::parse(text);
            if (!d) throw std::invalid_argument("not a decimal: " + text);
            // Two places for money and decimal2, four for decimal4, the same scales that
            // empty_of() gives its zeros.
            return d->rounded(kind == Kind::decimal4 ? 4 : 2);
        }
        case Kind::whole:
        case Kind::flag:
            return static_cast<std::int64_t>(std::stoll(text));
    }
    throw std::logic_error("unknown kind");
}

Value empty_of(Kind kind) {
    switch (kind) {
        case Kind::text: return std::string();
        case Kind::date: return Date{};
        case Kind::date_time: return DateTime{};
        case Kind::money:
        case Kind::decimal2: return Decimal::from_int(0, 2);
        case Kind::decimal4: return Decimal::from_int(0, 4);
        case Kind::whole:
        case Kind::flag: return std::int64_t{0};
    }
    throw std::logic_error("unknown kind");
}

}  // namespace

Row table_row(std::string_view table_name, const std::string& company,
              const std::vector<std::pair<std::string, std::string>>& values) {
    const Table& t = table(table_name);
    Row row;
    // One value per column in the table's order, so row[i] belongs to t.columns[i]; the
    // replacement below depends on that.
    for (const auto& c : t.columns) row.push_back(c.name == "company" ? Value(company) : empty_of(c.kind));
    for (const auto& [name, text] : values) {
        std::size_t i = t.index(name);
        // Must come before row[i] is touched, since index() reports an unknown name as the largest
        // size_t. A column named twice keeps its last value.
        if (i == static_cast<std::size_t>(-1) || i >= t.width()) throw std::invalid_argument("no column " + name);
        row[i] = value_of(t.columns[i].kind, text);
    }
    return row;
}

std::map<std::string, Rows, std::less<>> company_rows(const std::string& company, int variant) {
    std::map<std::string, Rows, std::less<>> out;
    // Naming the key creates an empty entry, so a table that gets no rows is still in the map.
    for (auto t : TABLES) out[std::string(t)];
    const std::string v = std::to_string(variant);
    // The seconds use the last digit of the variant to keep the text at 19 characters: variant 13
    // gives 09:05:03.
    out["companies"].push_back(table_row("companies", company,
                                         {{"guid", "guid-" + company}, {"books_from", "1965-04-01"},
                                          {"synced_from", "2024-04-01"}, {"synced_to", "2025-03-31"},
                                          {"synced_at", "2025-04-02 09:05:0" + std::to_string(variant % 10)}}));
    for (auto t : MASTER_TABLES) {
        // The number of rows grows with the variant as well: two per table for 0, three for 1.
        for (int i = 0; i < 2 + variant; ++i) {
            std::string name = std::string(t) + " " + std::to_string(i) + " v" + v;
            const Table& def = table(t);
            std::vector<std::pair<std::string, std::string>> values;
            // Kinds without a line here (decimal2, date_time and flag) keep their empty value.
            for (const auto& c : def.columns) {
                if (c.name == "company") continue;
                if (c.kind == Kind::text) values.emplace_back(std::string(c.name), name);
                // Row 1 of variant 2 gets 102.25.
                if (c.kind == Kind::money) values.emplace_back(std::string(c.name), std::to_string(i * 100 + variant) + ".25");
                if (c.kind == Kind::decimal4) values.emplace_back(std::string(c.name), "1.2345");
                if (c.kind == Kind::whole) values.emplace_back(std::string(c.name), std::to_string(i));
                // The day before 1970-01-01, so it differs from the empty date and lies before the
                // epoch.
                if (c.kind == Kind::date) values.emplace_back(std::string(c.name), "1969-12-31");
            }
            out[std::string(t)].push_back(table_row(t, company, values));
        }
    }
    // One voucher each on 15 April, May and June 2024. The month is a zero followed by 4 + i,
    // which has to stay a single digit.
    for (int i = 0; i < 3; ++i) {
        std::string guid = company + "-voucher-" + std::to_string(i) + "-v" + v;
        // The narration holds a real line break and a tab, which JSON has to escape.
        out["vouchers"].push_back(table_row("vouchers", company,
                                            {{"guid", guid}, {"date", "2024-0" + std::to_string(4 + i) + "-15"},
                                             {"voucher_type", "Sales"}, {"narration", "line\nbreak\ttab"},
                                             {"amount", "1000.50"}}));
        // The columns every line of this voucher shares; the guid ties the lines to it.
        auto head = std::vector<std::pair<std::string, std::string>>{
            {"voucher_guid", guid}, {"date", "2024-0" + std::to_string(4 + i) + "-15"}, {"voucher_type", "Sales"}};
        auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
            auto all = head;
            all.insert(all.end(), more.begin(), more.end());
            return all;
        };
        // The two ledger lines, 1000.50 and -1000.50, add up to zero, and the first equals the
        // voucher's amount.
        out["voucher_ledger_entries"].push_back(
            table_row("voucher_ledger_entries", company, with({{"line_no", "1"}, {"ledger", "Cash"}, {"amount", "1000.50"}})));
        out["voucher_ledger_entries"].push_back(table_row(
            "voucher_ledger_entries", company, with({{"line_no", "2"}, {"ledger", "Sales"}, {"amount", "-1000.50"}})));
        out["voucher_inventory_entries"].push_back(table_row(
            "voucher_inventory_entries", company,
            with({{"line_no", "1"}, {"stock_item", "Widget"}, {"quantity", "-2.5000"}, {"gst_rate", "18.00"}})));
        out["voucher_batch_allocations"].push_back(
            table_row("voucher_batch_allocations", company, with({{"line_no", "1"}, {"stock_item", "Widget"}})));
        out["voucher_bill_allocations"].push_back(
            table_row("voucher_bill_allocations", company, with({{"line_no", "1"}, {"ledger", "Cash"}})));
    }
    // This row does not use the variant, so it is the same in two runs of one company.
    out["stock_item_monthly_closing"].push_back(
        table_row("stock_item_monthly_closing", company,
                  {{"as_of", "2024-04-30"}, {"valued_from", "2024-04-01"}, {"stock_item", "Widget"}}));
    return out;
}

// The span views the caller's row as a batch of one, without copying it.
std::string json_row(const Table& table, const Row& row) { return json_lines(table, std::span<const Row>(&row, 1)); }

}  // namespace orvane::testing
