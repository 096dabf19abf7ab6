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
