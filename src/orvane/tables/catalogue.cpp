/*
 * Defines the column layout of each row table as constant arrays and answers questions about it:
 * which table has a name, where a column sits, and whether a value suits its kind. A row carries
 * values only, so position ties it to its layout: value i belongs to column i of the table's
 * array. Callers look a table up by name, turn column names into positions, and build rows in that
 * order. Two separate checks apply to values: check_row tests shape and type in debug builds,
 * while within_range tests magnitude and dates in every build. The data is constant, so lookups
 * share no changing state.
 */
#include "orvane/tables/catalogue.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvane {

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "text";
        case Kind::date:
            return "date";
        case Kind::date_time:
            return "date-time";
        case Kind::money:
            return "money";
        case Kind::decimal2:
            return "2-place decimal";
        case Kind::decimal4:
            return "4-place decimal";
        case Kind::whole:
            return "whole number";
        case Kind::flag:
            return "flag";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added kind.
    return "?";
}

namespace {

// Digits a ClickHouse Decimal(18, p) holds in all, and the dates of Date32 and DateTime.
constexpr int DECIMAL_PRECISION = 18;
constexpr Date FIRST_DATE{1900, 1, 1}, LAST_DATE{2299, 12, 31};
// DateTime counts seconds in 32 unsigned bits and runs out during 2106-02-07, so the last day it
// holds in full is the 6th. This allows the check to compare dates alone and ignore the time of
// day.
constexpr Date FIRST_DATE_TIME{1970, 1, 1}, LAST_DATE_TIME{2106, 2, 6};

// Exact integer power, usable at compile time; n = 0 gives 1. The largest n used here is 18, and
// the result must fit the Mantissa type.
constexpr Decimal::Mantissa power_of_ten(int n) {
    Decimal::Mantissa r = 1;
    for (int i = 0; i < n; ++i) r *= 10;
    return r;
}

// Tests magnitude only, not whether digits would be lost by rounding to the column's places. A
// value that holds no Decimal does not fit.
bool decimal_fits(const Value& value, int places) {
    const Decimal* d = std::get_if<Decimal>(&value);
    if (!d) return false;
    // Rows hold their decimals at the column's places, so the units compare directly.
    constexpr Decimal::Mantissa UNITS = power_of_ten(DECIMAL_PRECISION);
    // At the column's own scale the limit is the same for every number of places: 18 digits of
    // units. With 2 places, 9999999999999999.99 is 999999999999999999 units and fits; one unit
    // more reaches 10^18 and does not. Both signs are tested, as amounts may be negative.
    if (d->scale() == places) return d->units() < UNITS && d->units() > -UNITS;
    // At another scale the units mean something else, so the value itself is compared with 10^(18
    // - places): 10^16 for 2 places, 10^14 for 4. The bound is exclusive, so exactly 10^16 is
    // refused in a money column.
    return d->abs() < Decimal::from_units(power_of_ten(DECIMAL_PRECISION - places), 0);
}

}  // namespace

bool within_range(Kind kind, const Value& value) {
    switch (kind) {
        case Kind::money:
        case Kind::decimal2:
            return decimal_fits(value, 2);
        case Kind::decimal4:
            return decimal_fits(value, 4);
        case Kind::date: {
            const Date* d = std::get_if<Date>(&value);
            // get_if gives null when the value holds another type, so the pointer is tested before
            // it is read. Both end dates are included.
            return d && *d >= FIRST_DATE && *d <= LAST_DATE;
        }
        case Kind::date_time: {
            const DateTime* t = std::get_if<DateTime>(&value);
            return t && t->date >= FIRST_DATE_TIME && t->date <= LAST_DATE_TIME;
        }
        case Kind::text:
        case Kind::whole:
        case Kind::flag:
            return true;
    }
    return false;
}

// The texts repeat by hand the limits within_range applies: 16 is 18 less 2 places, 14 is 18 less
// 4. A change to DECIMAL_PRECISION or the date constants must be made here too. The default also
// catches new kinds, which get an empty text without a compiler warning.
std::string_view range_text(Kind kind) {
    switch (kind) {
        case Kind::money:
        case Kind::decimal2:
            return "at most 16 digits before the point";
        case Kind::decimal4:
            return "at most 14 digits before the point";
        case Kind::date:
            return "from 1900-01-01 to 2299-12-31";
        case Kind::date_time:
            return "from 1970-01-01 to 2106-02-06";
        default:
            return "";
    }
}

namespace {

using K = Kind;

// Order is part of the contract for this and the following arrays: moving or inserting a column
// shifts the position of the values in every row of that table, so the code that fills the rows
// must change with it.
constexpr Column COMPANIES[] = {
    {"company", K::text},   {"guid", K::text},      {"books_from", K::date},
    {"synced_from", K::date}, {"synced_to", K::date}, {"synced_at", K::date_time},
};

constexpr Column GROUPS[] = {
    {"company", K::text},        {"name", K::text},          {"parent", K::text},
    {"primary_group", K::text},  {"nature", K::text},        {"is_revenue", K::flag},
    {"affects_gross_profit", K::flag}, {"opening_balance", K::money}, {"closing_balance", K::money},
    {"guid", K::text},           {"alter_id", K::whole},
};

constexpr Column LEDGERS[] = {
    {"company", K::text},         {"name", K::text},         {"parent", K::text},
    {"primary_group", K::text},   {"nature", K::text},       {"is_revenue", K::flag},
    {"is_bill_wise", K::flag},    {"opening_balance", K::money}, {"closing_balance", K::money},
    {"gstin", K::text},           {"gst_registration_type", K::text}, {"state", K::text},
    {"pincode", K::text},         {"country", K::text},      {"guid", K::text},
    {"alter_id", K::whole},
};

constexpr Column LEDGER_OPENING_BILLS[] = {
    {"company", K::text},   {"ledger", K::text},          {"bill_name", K::text},
    {"bill_date", K::date}, {"opening_balance", K::money}, {"credit_period", K::text},
    {"is_advance", K::flag},
};

constexpr Column VOUCHER_TYPES[] = {
    {"company", K::text}, {"name", K::text},      {"parent", K::text},
    {"guid", K::text},    {"alter_id", K::whole}, {"is_active", K::flag},
};

constexpr Column COST_CENTRES[] = {
    {"company", K::text},  {"name", K::text}, {"parent", K::text},
    {"category", K::text}, {"guid", K::text}, {"alter_id", K::whole},
};

// godowns, stock_groups and stock_categories share one shape.
constexpr Column NAMED_WITH_PARENT[] = {
    {"company", K::text}, {"name", K::text}, {"parent", K::text}, {"guid", K::text}, {"alter_id", K::whole},
};

constexpr Column UNITS[] = {
    {"company", K::text}, {"name", K::text},      {"formal_name", K::text},   {"uqc", K::text},
    {"guid", K::text},    {"alter_id", K::whole}, {"decimal_places", K::whole},
};

constexpr Column STOCK_ITEMS[] = {
    {"company", K::text},              {"name", K::text},              {"parent", K::text},
    {"category", K::text},             {"base_unit", K::text},         {"hsn_code", K::text},
    {"opening_quantity", K::decimal4}, {"opening_rate", K::decimal4},  {"opening_value", K::money},
    {"closing_quantity", K::decimal4}, {"closing_rate", K::decimal4},  {"closing_value", K::money},
    {"guid", K::text},                 {"alter_id", K::whole},
};

constexpr Column STOCK_ITEM_OPENING_BATCHES[] = {
    {"company", K::text},    {"stock_item", K::text},           {"godown", K::text},
    {"batch_name", K::text}, {"opening_quantity", K::decimal4}, {"opening_rate", K::decimal4},
    {"opening_value", K::money},
};

// The voucher's identifier is named "guid" here but "voucher_guid" in the tables built on
// ORVANE_VOUCHER_HEAD, so index("voucher_guid") on this table gives npos.
constexpr Column VOUCHERS[] = {
    {"company", K::text},         {"guid", K::text},          {"master_id", K::whole},
    {"alter_id", K::whole},       {"date", K::date},          {"voucher_type", K::text},
    {"base_voucher_type", K::text}, {"voucher_number", K::text}, {"reference", K::text},
    {"party_ledger", K::text},    {"party_gstin", K::text},   {"place_of_supply", K::text},
    {"narration", K::text},       {"is_invoice", K::flag},    {"is_cancelled", K::flag},
    {"is_post_dated", K::flag},   {"amount", K::money},
};

// The five columns that open each voucher detail table, at positions 0 to 4, which puts line_no at
// 5 in all of them. A column added here shifts the rest in every one of those tables. The macro
// ends without a comma; the place of use supplies it.
#define ORVANE_VOUCHER_HEAD                                                             \
    {"company", K::text}, {"voucher_guid", K::text}, {"date", K::date}, {"voucher_type", K::text}, \
        {"base_voucher_type", K::text}

constexpr Column VOUCHER_LEDGER_ENTRIES[] = {
    ORVANE_VOUCHER_HEAD,
    {"line_no", K::whole}, {"ledger", K::text}, {"amount", K::money}, {"is_party_ledger", K::flag},
};

// Quantities, rates and the discount are held to 4 places, the amount as money to 2. gst_rate is
// the only decimal2 column in the catalogue: stored like money, but named differently in messages.
constexpr Column VOUCHER_INVENTORY_ENTRIES[] = {
    ORVANE_VOUCHER_HEAD,
    {"line_no", K::whole},         {"stock_item", K::text},       {"ledger", K::text},
    {"quantity", K::decimal4},     {"billed_quantity", K::decimal4}, {"unit", K::text},
    {"rate", K::decimal4},         {"discount_percent", K::decimal4}, {"amount", K::money},
    {"gst_rate", K::decimal2},     {"hsn_code", K::text},
};

constexpr Column VOUCHER_BATCH_ALLOCATIONS[] = {
    ORVANE_VOUCHER_HEAD,
    {"line_no", K::whole},    {"stock_item", K::text}, {"godown", K::text}, {"destination_godown", K::text},
    {"batch_name", K::text},  {"quantity", K::decimal4}, {"amount", K::money},
};

constexpr Column VOUCHER_BILL_ALLOCATIONS[] = {
    ORVANE_VOUCHER_HEAD,
    {"line_no", K::whole}, {"ledger", K::text}, {"bill_name", K::text}, {"bill_type", K::text}, {"amount", K::money},
};

constexpr Column VOUCHER_COST_ALLOCATIONS[] = {
    ORVANE_VOUCHER_HEAD,
    {"line_no", K::whole},      {"ledger", K::text}, {"cost_category", K::text},
    {"cost_centre", K::text},   {"amount", K::money},
};
#undef ORVANE_VOUCHER_HEAD

constexpr Column STOCK_ITEM_MONTHLY_CLOSING[] = {
    {"company", K::text},         {"as_of", K::date},                {"valued_from", K::date},
    {"stock_item", K::text},      {"closing_quantity", K::decimal4}, {"closing_rate", K::decimal4},
    {"closing_value", K::money},
};

constexpr Column SALARY_LEDGERS[] = {{"company", K::text}, {"ledger", K::text}, {"rule", K::text}};
constexpr Column SALARY_VOUCHERS[] = {{"company", K::text}, {"voucher_guid", K::text}};

// Each entry's span points into an array above, without copying it. Three entries share
// NAMED_WITH_PARENT, so editing that array changes godowns, stock_groups and stock_categories
// together.
const Table CATALOGUE[] = {
    {"companies", COMPANIES},
    {"groups", GROUPS},
    {"ledgers", LEDGERS},
    {"ledger_opening_bills", LEDGER_OPENING_BILLS},
    {"voucher_types", VOUCHER_TYPES},
    {"cost_centres", COST_CENTRES},
    {"godowns", NAMED_WITH_PARENT},
    {"units", UNITS},
    {"stock_groups", NAMED_WITH_PARENT},
    {"stock_categories", NAMED_WITH_PARENT},
    {"stock_items", STOCK_ITEMS},
    {"stock_item_opening_batches", STOCK_ITEM_OPENING_BATCHES},
    {"vouchers", VOUCHERS},
    {"voucher_ledger_entries", VOUCHER_LEDGER_ENTRIES},
    {"voucher_inventory_entries", VOUCHER_INVENTORY_ENTRIES},
    {"voucher_batch_allocations", VOUCHER_BATCH_ALLOCATIONS},
    {"voucher_bill_allocations", VOUCHER_BILL_ALLOCATIONS},
    {"voucher_cost_allocations", VOUCHER_COST_ALLOCATIONS},
    {"stock_item_monthly_closing", STOCK_ITEM_MONTHLY_CLOSING},
    {"salary_ledgers", SALARY_LEDGERS},
    {"salary_vouchers", SALARY_VOUCHERS},
};

}  // namespace

// The names must match CATALOGUE entries exactly, or table() throws for them. The size is fixed by
// hand: 1 + 11 + 6 + 1 = 19. Too many names fail to compile, but too few leave empty names at the
// end, so change the count, here and in the header, together with the list.
const std::array<std::string_view, 19> TABLES = {
    "companies",
    "groups", "ledgers", "ledger_opening_bills", "voucher_types", "cost_centres", "godowns", "units",
    "stock_groups", "stock_categories", "stock_items", "stock_item_opening_batches",
    "vouchers", "voucher_ledger_entries", "voucher_inventory_entries", "voucher_batch_allocations",
    "voucher_bill_allocations", "voucher_cost_allocations",
    "stock_item_monthly_closing",
};

const std::array<std::string_view, 11> MASTER_TABLES = {
    "groups", "ledgers", "ledger_opening_bills", "voucher_types", "cost_centres", "godowns", "units",
    "stock_groups", "stock_categories", "stock_items", "stock_item_opening_batches",
};

const std::array<std::string_view, 6> VOUCHER_TABLES = {
    "vouchers", "voucher_ledger_entries", "voucher_inventory_entries", "voucher_batch_allocations",
    "voucher_bill_allocations", "voucher_cost_allocations",
};

// These two are in CATALOGUE but not in TABLES: table() finds them, while a loop over TABLES does
// not visit them.
const std::array<std::string_view, 2> DERIVED_TABLES = {"salary_ledgers", "salary_vouchers"};

// Linear search by exact, case-sensitive name. The position depends on the table: "date" is 4 in
// vouchers but 2 in voucher_ledger_entries, so a position found for one table must not be used on
// another. Test for npos before indexing a row with the result.
std::size_t Table::index(std::string_view column) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == column) return i;
    }
    return std::string_view::npos;
}

const Table* find_table(std::string_view name) {
    // Iterating by reference matters: the returned pointer must lead to the catalogue entry
    // itself, which lives as long as the program, and not to a copy that ends with the loop.
    for (const Table& t : CATALOGUE) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// For names the caller expects to exist; find_table suits names that may be unknown, as it returns
// null instead of throwing.
const Table& table(std::string_view name) {
    if (const Table* t = find_table(name)) return *t;
    throw std::out_of_range("unknown table " + std::string(name));
}

namespace {
// Compares types and decimal places, not ranges. It is called only in debug builds, hence
// maybe_unused.
[[maybe_unused]] bool holds_kind(const Value& v, Kind kind) {
    switch (kind) {
        case Kind::text:
            return std::holds_alternative<std::string>(v);
        case Kind::date:
            return std::holds_alternative<Date>(v);
        case Kind::date_time:
            return std::holds_alternative<DateTime>(v);
        case Kind::money:
        case Kind::decimal2:
            // holds_alternative comes first because std::get throws on another type. The scale
            // must match exactly: a Decimal of scale 0 is refused for a money column even if its
            // value is a whole number.
            return std::holds_alternative<Decimal>(v) && std::get<Decimal>(v).scale() == 2;
        case Kind::decimal4:
            return std::holds_alternative<Decimal>(v) && std::get<Decimal>(v).scale() == 4;
        case Kind::whole:
            return std::holds_alternative<std::int64_t>(v);
        case Kind::flag:
            // Flags and whole numbers share the 64-bit integer type, so only the value tells them
            // apart: 2 passes as whole but not as flag.
            return std::holds_alternative<std::int64_t>(v) &&
                   (std::get<std::int64_t>(v) == 0 || std::get<std::int64_t>(v) == 1);
    }
    return false;
}
}  // namespace

void check_row([[maybe_unused]] const Table& t, [[maybe_unused]] const Row& row) {
#ifndef NDEBUG
    // The width is checked first because the loop below uses the row's length to index the table's
    // columns; a longer row would read past their end.
    if (row.size() != t.width()) {
        std::fprintf(stderr, "row of %zu values for table %.*s of %zu columns\n", row.size(),
                     static_cast<int>(t.name.size()), t.name.data(), t.width());
        std::abort();
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (!holds_kind(row[i], t.columns[i].kind)) {
            // A string_view need not end in a null character, so its length is passed through
            // %.*s, which takes an int.
            std::fprintf(stderr, "column %.*s.%.*s does not hold a %s\n", static_cast<int>(t.name.size()),
                         t.name.data(), static_cast<int>(t.columns[i].name.size()), t.columns[i].name.data(),
                         kind_name(t.columns[i].kind));
            std::abort();
        }
    }
#endif
}

}  // namespace orvane
