// Helpers shared by the conversions, the master and the voucher extraction (not part of
// the interface of extract/): row building.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane/extract/convert.h"
#include "orvane/extract/row_checks.h"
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

template <class T>
struct IsRead : std::false_type {};
template <class T>
struct IsRead<Read<T>> : std::true_type {};

// A row of N values being built: plain values, or Read values whose text is kept, when it did
// not read, against the value's column until the row is checked.
template <std::size_t N>
class RowBuilder {
public:
    RowBuilder() { row_.reserve(N); }

    template <class V>
    void add(V&& value) {
        if constexpr (IsRead<std::decay_t<V>>::value) {
            unread_[row_.size()] = value.unread;
            row_.push_back(value_of(value.value));
        } else {
            row_.push_back(value_of(std::forward<V>(value)));
        }
    }

    // The row, once its values are within their columns (else SyncError naming the table,
    // the object and the field); texts that did not read are added to `unread`.
    Row finish(const Table& table, Unread* unread) {
        check_row(table, row_);
        check_values(table, row_, unread_, unread);
        return std::move(row_);
    }

private:
    Row row_;
    std::array<std::string_view, N> unread_{};
};

// One row with exactly these values, allocated once; debug builds check it against its table.
template <class... Values>
Row make_row(const Table& table, Unread* unread, Values&&... values) {
    RowBuilder<sizeof...(Values)> row;
    (row.add(std::forward<Values>(values)), ...);
    return row.finish(table, unread);
}

}  // namespace orvane::extract::detail
