/*
 * Checks a finished row against the ranges of its columns and puts rows into words for messages.
 * check_values first looks at every value's range and throws at the first one outside it, then
 * passes the texts that did not read to Unread, which counts them and keeps a few as examples.
 * Both the error and the examples name their object through row_object, so the row must hold its
 * naming columns by the time either is made.
 */
#include "orvane/extract/row_checks.h"

#include <optional>

#include "orvane/text/quote.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane::extract {

namespace {

// An unread text in an example: enough to recognise it, never a whole field.
constexpr std::size_t EXAMPLE_CHARS = 40;

// Null when the column's index lies outside the row or its value is not text, so row_object can
// try a column without knowing the table.
const std::string* text_at(const Table& t, const Row& row, std::string_view column) {
    std::size_t i = t.index(column);
    return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}

// DateTime is what remains after the four tests; a further alternative of Value needs its own
// branch above the last line, where std::get would throw std::bad_variant_access.
std::string value_text(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return orvane::quoted(text::cut_chars(*s, EXAMPLE_CHARS));
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    if (const auto* d = std::get_if<Decimal>(&value)) return d->to_string();
    if (const auto* d = std::get_if<Date>(&value)) return d->iso();
    return std::get<DateTime>(value).iso();
}

bool is_date(Kind kind) { return kind == Kind::date || kind == Kind::date_time; }

}  // namespace

std::string row_object(const Table& t, const Row& row) {
    std::string out;
    // A part of the object's name; an empty text (a batch without a name) says nothing.
    auto append = [&](std::string_view what, std::string_view column) {
        std::size_t i = t.index(column);
        if (i >= row.size()) return;
        // The object's own name is appended with an empty `what`, so it is written even when
        // empty.
        if (const auto* s = std::get_if<std::string>(&row[i]); s && s->empty() && !what.empty()) return;
        if (!out.empty()) out += ' ';
        out += what;
        if (!what.empty()) out += ' ';
        out += value_text(row[i]);
    };
    // A voucher's rows name the voucher: its GUID, date and the line.
    const std::string* guid = text_at(t, row, "voucher_guid");
    // The vouchers table calls the column "guid", a name master rows use too, hence the test of
    // the table's name.
    if (!guid && t.name == "vouchers") guid = text_at(t, row, "guid");
    if (guid) {
        out = "voucher " + orvane::quoted(*guid);
        if (std::size_t i = t.index("date"); i < row.size()) out += " of " + value_text(row[i]);
        append("line", "line_no");
        return out;
    }
    // The first of these columns that the row has names the object; the company serves when there
    // is no better name.
    for (std::string_view column : {"name", "stock_item", "ledger", "company"}) {
        if (t.index(column) < row.size()) {
            append("", column);
            break;
        }
    }
    append("bill", "bill_name");
    append("godown", "godown");
    append("batch", "batch_name");
    if (std::size_t i = t.index("as_of"); i < row.size()) out += " as of " + value_text(row[i]);
    return out;
}

void Unread::add(const Table& table, std::size_t column, const Row& row, std::string_view text) {
    // Counted before the limit on examples is tested, so the counts go on once the examples are
    // full.
    ++(is_date(table.columns[column].kind) ? dates_ : numbers_);
    if (examples_.size() >= EXAMPLES) return;
    examples_.push_back(std::string(table.name) + "." + std::string(table.columns[column].name) + " " +
                        orvane::quoted(text::cut_chars(text, EXAMPLE_CHARS)) + " of " + row_object(table, row));
}

std::string Unread::summary() const {
    auto counted = [](std::int64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string out = counted(count(), "value", "values") + " did not read and " + (count() == 1 ? "was" : "were") +
                      " stored as 0 or 1970-01-01 (" + counted(numbers_, "number", "numbers") + ", " +
                      counted(dates_, "date", "dates") + ")";
    for (std::size_t i = 0; i < examples_.size(); ++i) out += (i ? ", " : ": ") + examples_[i];
    // With 5 unread values and 3 examples kept, the list ends in ", ...".
    if (static_cast<std::size_t>(count()) > examples_.size()) out += ", ...";
    return out;
}

void check_values(const Table& table, const Row& row, std::span<const std::string_view> unread_texts,
                  Unread* unread) {
    // All ranges are checked before anything is counted, so a row that throws leaves `unread` as
    // it was.
    for (std::size_t i = 0; i < row.size() && i < table.columns.size(); ++i) {
        const Column& column = table.columns[i];
        if (within_range(column.kind, row[i])) continue;
        throw SyncError(std::string(table.name) + " " + row_object(table, row) + ": " + std::string(column.name) +
                        " " + value_text(row[i]) + " is beyond what the column holds (" +
                        std::string(range_text(column.kind)) + ")");
    }
    if (!unread) return;
    // The texts run parallel to the row by index; an empty one means that the value read or was
    // given plain.
    for (std::size_t i = 0; i < unread_texts.size() && i < row.size(); ++i) {
        if (!unread_texts[i].empty()) unread->add(table, i, row, unread_texts[i]);
    }
}

}  // namespace orvane::extract
