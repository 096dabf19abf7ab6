// The catalogue of row tables: names in their fixed order, columns in row order with
// their kinds. Column names live here once; a Row holds only its values.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "orvane/values/value.h"

namespace orvane {

enum class Kind {
    text,
    date,
    date_time,
    money,     // exact decimal held to 0.01, debit positive
    decimal2,  // exact decimal held to 0.01 that is not money (the GST rate)
    decimal4,  // exact decimal held to 0.0001 (quantities, rates, discount percentages)
    whole,     // integer
    flag,      // whole number 0 or 1
};

const char* kind_name(Kind kind);

// Whether a value lies within what a column of its kind holds in every destination (the
// ClickHouse types of the tables): money and 2-place decimals up to 16 digits before the
// point and 4-place decimals up to 14 (Decimal(18, 2) and Decimal(18, 4)), dates from
// 1900-01-01 to 2299-12-31 (Date32), date-times from 1970-01-01 to 2106-02-06 (DateTime).
// Texts, whole numbers and flags always fit. A value of another kind than the column's does
// not fit.
bool within_range(Kind kind, const Value& value);
// What a kind holds, for messages: "at most 16 digits before the point"; "" when it has no bound.
std::string_view range_text(Kind kind);

struct Column {
    std::string_view name;
    Kind kind;
};

struct Table {
    std::string_view name;
    std::span<const Column> columns;

    std::size_t width() const { return columns.size(); }
    // Position of a column, or npos.
    std::size_t index(std::string_view column) const;
};

// A row's values in its table's column order.
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// companies, the 11 master tables, the 6 voucher tables, stock_item_monthly_closing.
extern const std::array<std::string_view, 19> TABLES;
extern const std::array<std::string_view, 11> MASTER_TABLES;
extern const std::array<std::string_view, 6> VOUCHER_TABLES;
extern const std::array<std::string_view, 2> DERIVED_TABLES;

// The definition of a table of TABLES or DERIVED_TABLES; throws std::out_of_range for
// any other name.
const Table& table(std::string_view name);
// Null for an unknown name.
const Table* find_table(std::string_view name);

// Debug builds check that a row has its table's width and each value the kind its column
// holds; a mismatch is a programming error and aborts there.
void check_row(const Table& table, const Row& row);

}  // namespace orvane
