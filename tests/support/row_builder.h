// Rows for tests, built by column name: every column not named gets its kind's empty
// value (empty text, 0, 1970-01-01, 0.00 or 0.0000), the way extraction fills a row.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "orvane/tables/catalogue.h"

namespace orvane::testing {

// A value given to a column: text, whole number, date, or a decimal as text ("12.50")
// that is brought to the column's places.
struct Cell {
    std::string_view column;
    Value value;
    Cell(std::string_view c, const char* text) : column(c), value(std::string(text)) {}
    Cell(std::string_view c, std::string text) : column(c), value(std::move(text)) {}
    Cell(std::string_view c, int whole) : column(c), value(std::int64_t{whole}) {}
    Cell(std::string_view c, std::int64_t whole) : column(c), value(whole) {}
    Cell(std::string_view c, Date date) : column(c), value(date) {}
    Cell(std::string_view c, DateTime at) : column(c), value(at) {}
    Cell(std::string_view c, Decimal d) : column(c), value(d) {}
};

inline Row make_row(std::string_view table_name, std::initializer_list<Cell> cells) {
    const Table& t = table(table_name);
    Row row;
    row.reserve(t.width());
    for (const Column& c : t.columns) {
        switch (c.kind) {
            case Kind::text: row.emplace_back(std::string()); break;
            case Kind::date: row.emplace_back(Date{}); break;
            case Kind::date_time: row.emplace_back(DateTime{}); break;
            case Kind::money:
            case Kind::decimal2: row.emplace_back(Decimal::from_int(0, 2)); break;
            case Kind::decimal4: row.emplace_back(Decimal::from_int(0, 4)); break;
            case Kind::whole:
            case Kind::flag: row.emplace_back(std::int64_t{0}); break;
        }
    }
    for (const Cell& cell : cells) {
        std::size_t i = t.index(cell.column);
        if (i == std::string_view::npos) throw std::invalid_argument("no column " + std::string(cell.column));
        Kind kind = t.columns[i].kind;
        bool decimal = kind == Kind::money || kind == Kind::decimal2 || kind == Kind::decimal4;
        if (decimal && std::holds_alternative<std::string>(cell.value)) {
            auto d = Decimal::parse(std::get<std::string>(cell.value));
            if (!d) throw std::invalid_argument("not a decimal: " + std::get<std::string>(cell.value));
            row[i] = d->rounded(kind == Kind::decimal4 ? 4 : 2);
        } else {
            row[i] = cell.value;
        }
    }
    check_row(t, row);
    return row;
}

}  // namespace orvane::testing
