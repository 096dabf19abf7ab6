// The one JSON writer: rows as JSON lines (dump files, ClickHouse inserts, upload batches) and
// every request body the system sends. Every byte is fixed: ", " and ": " separators, UTF-8
// passed through, only the escapes JSON requires, and doubles in their shortest round-trip
// digits. Written by hand because it runs over every row of every load and no library writes
// exactly these forms (see writer.cpp).
//
// Failures: a value the writer has no form for (a variant left valueless by an exception, a
// non-finite double) throws std::invalid_argument whose message begins "cannot serialize ".
// That is a fault of the caller; nothing is written for the whole value (dump and json_lines
// give their text whole or not at all).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/tables/catalogue.h"
#include "orvane/values/value.h"

namespace orvane {

// ---------------------------------------------------------------------------
// A small ordered JSON value for request bodies. Objects keep their members in insertion
// order, since the bodies fix the order of their members.

class Json {
public:
    using Array = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Object = std::vector<Member>;
    // Decimal, Date and DateTime are held as they are and converted by to_json when written.
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, Decimal, Date, DateTime, std::string,
                                 Array, Object>;

    Json() : v_(nullptr) {}
    Json(std::nullptr_t) : v_(nullptr) {}
    Json(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>,
                                        int> = 0>
    Json(I i) : v_(static_cast<std::int64_t>(i)) {}
    Json(double d) : v_(d) {}
    Json(const Decimal& d) : v_(d) {}
    Json(const Date& d) : v_(d) {}
    Json(const DateTime& d) : v_(d) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(const char* s) : v_(std::string(s)) {}
    Json(Array a) : v_(std::move(a)) {}
    Json(Object o) : v_(std::move(o)) {}
    // A row value: text, whole number, Decimal, Date or DateTime.
    explicit Json(const Value& value);

    static Json array(std::initializer_list<Json> items = {}) { return Json(Array(items)); }
    static Json object(std::initializer_list<Member> members = {}) { return Json(Object(members)); }
    // A JSON array of texts (company lists and the like).
    static Json strings(const std::vector<std::string>& items);

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }

    // Object members: set replaces the value of an existing key in its place, else appends.
    // Both turn a null into an empty object/array first; on any other kind they throw
    // std::logic_error.
    Json& set(std::string key, Json value);
    Json& push(Json value);
    // The member's value, or null when this is not an object or has no such key.
    const Json* find(std::string_view key) const;

    const Storage& storage() const { return v_; }

    friend bool operator==(const Json&, const Json&) = default;

private:
    Storage v_;
};

// ---------------------------------------------------------------------------
// The conversion of the value kinds JSON has no form for: a Decimal becomes the nearest
// double, a DateTime "YYYY-MM-DD HH:MM:SS", a Date "YYYY-MM-DD". Texts and whole numbers
// stay as they are.
Json to_json(const Value& value);

// The writer. Each appends the JSON text of its value to `out`.
void append_json(std::string& out, const Json& value);
void append_json(std::string& out, const Value& value);
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, std::int64_t value);
// Shortest round-trip digits: plain notation with at least one digit after the point for
// decimal exponents -4 to 15 (12.5, 5.0, 0.0001), else exponent notation with a sign and at
// least two exponent digits (1e+16, 1e-05); -0.0 stays negative. Throws for NaN and infinity.
void append_json_double(std::string& out, double value);

// The JSON text of a value.
std::string dump(const Json& value);

// The layout of the app's settings file, for a person to read and for any editor to keep
// intact: two blanks of indentation per level, every member and element on a line of its
// own, "," right after each but the last, ": " after keys, "[]" and "{}" when empty; every
// character outside printable ASCII as \u and four lower-case hex digits (a surrogate pair
// above U+FFFF), quotation mark, backslash and \b \f \n \r \t as two-character escapes;
// lines end with `line_end`, with none after the last. Bytes of a text that are not UTF-8
// are written as \ufffd. Numbers as in dump.
std::string dump_indented(const Json& value, std::string_view line_end = "\n");

// A batch of rows of one table: one JSON object per row, the table's column names in order
// with the row's values, joined by single line feeds, none after the last. Throws
// std::invalid_argument when a row does not have the table's width, std::out_of_range for an
// unknown table name.
std::string json_lines(const Table& table, const Rows& rows);
std::string json_lines(std::string_view table, const Rows& rows);
// The same for a part of a sequence of rows (a batch cut from a longer write), without
// copying the rows.
std::string json_lines(const Table& table, std::span<const Row> rows);

}  // namespace orvane
