// Helpers shared by the conversions, the master and the voucher extraction (not part of
// the interface of extract/): row building.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "orvane/tables/catalogue.h"
#include "orvane/values/value.h"

namespace orvane::extract::detail {

inline Value value_of(std::string_view s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(const std::string& s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(std::string&& s) { return Value(std::in_place_type<std::string>, std::move(s)); }
inline Value value_of(const char* s) { return Value(std::in_place_type<std::string>, s); }
inline Value value_of(std::int64_t v) { return Value(v); }
inline Value value_of(const Decimal& v) { return Value(v); }
inline Value value_of(const Date& v) { return Value(v); }

// One row with exactly these values, allocated once; debug builds check it against its table.
template <class... Values>
Row make_row(const Table& table, Values&&... values) {
    Row row;
    row.reserve(sizeof...(Values));
    (row.push_back(value_of(std::forward<Values>(values))), ...);
    check_row(table, row);
    return row;
}

}  // namespace orvane::extract::detail
