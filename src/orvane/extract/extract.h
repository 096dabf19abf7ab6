// Extraction: Tally's answers become rows of the catalogue in tables.h.
//
// The conversions of Tally's value texts (used by every extraction and by the export run),
// the fields fetched for every object type, the master and month-end stock rows, and the
// voucher rows. Nothing here talks to Tally or keeps state between calls: each operation is
// a function of its input and of the company's name, which goes unchanged into the
// `company` column of every row.
//
// Tally writes amounts credit positive; every money value in a row is debit positive.
// Amounts are read as exact decimals with the places Tally wrote and rounded once, ties to
// the even digit. Odd values never make extraction fail: they become empty texts, zeros and
// 1970-01-01.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/tables/catalogue.h"
#include "orvane/tally/element.h"
#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane {

// ---------------------------------------------------------------------------
// Streamed input: a one-pass sequence of elements. next() gives the next element or null
// at the end; the element stays valid only until the following call. The streamed
// extractions finish with each element before they ask for the next one.

class ElementSource {
public:
    virtual const Element* next() = 0;

protected:
    ~ElementSource() = default;
};

// Adapts anything with `const Element* next()` (the Tally client's ElementStream) without
// copying it: `auto src = source_of(stream); vouchers(src, ...)`.
template <class Stream>
class SourceOf final : public ElementSource {
public:
    explicit SourceOf(Stream& stream) : stream_(stream) {}
    const Element* next() override { return stream_.next(); }

private:
    Stream& stream_;
};

template <class Stream>
SourceOf<Stream> source_of(Stream& stream) {
    return SourceOf<Stream>(stream);
}

// Elements already in memory (a whole document's, or a test's), delivered in order.
class ListSource final : public ElementSource {
public:
    explicit ListSource(std::vector<const Element*> elements) : elements_(std::move(elements)) {}
    const Element* next() override { return at_ < elements_.size() ? elements_[at_++] : nullptr; }

private:
    std::vector<const Element*> elements_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// Conversions of Tally values.

inline constexpr int CENT = 2;      // places of money and of GST rates (0.01)
inline constexpr int RATE = 4;      // places of rates and discount percentages (0.0001)
inline constexpr int QUANTITY = 4;  // places of quantities (0.0001)
inline constexpr Date EPOCH{1970, 1, 1};

// The trimmed text at a path below the element ("" for a null element, a path that reaches
// nothing, or an element without text). The view points into the element.
std::string_view text_view(const Element* element, std::string_view path);
inline std::string_view text_view(const Element& element, std::string_view path) {
    return text_view(&element, path);
}
std::string text(const Element* element, std::string_view path);
inline std::string text(const Element& element, std::string_view path) { return text(&element, path); }

// 1 when the text at the path is exactly "Yes", else 0.
std::int64_t flag(const Element* element, std::string_view path);
inline std::int64_t flag(const Element& element, std::string_view path) { return flag(&element, path); }

// The first number in the value (commas removed, trimmed), with the places it was written
// with, negated when the value begins with "(-)"; 0 without one. A number with more than
// 20 digits before the point cannot be held by the sums made of it and reads as 0; places
// beyond 12 are folded into the 12th, so that rounding to 2 or 4 places is still exact.
Decimal number(std::string_view value);
// Money: the number negated (Tally writes debits negative), rounded to 0.01.
Decimal debit(std::string_view value);

struct Quantity {
    Decimal amount;    // 4 places
    std::string unit;  // "" when the value names none
};
// " 10 Nos" gives 10.0000 and "Nos"; "5 Box 10" gives 5.0000 and no unit.
Quantity quantity(std::string_view value);
// The amount alone, for the masters that do not keep units.
Decimal quantity_amount(std::string_view value);
// The number rounded to 0.0001.
Decimal rate(std::string_view value);
// Tally's YYYYMMDD; EPOCH for anything else.
Date to_date(std::string_view value);
// The number with its fraction cut off toward zero (0 beyond 64 bits).
std::int64_t to_int(std::string_view value);

// The name of a master: the NAME attribute, else LANGUAGENAME.LIST/NAME.LIST/NAME, else NAME.
std::string name(const Element& element);

// Among the element's direct children with `list_tag`, the one whose APPLICABLEFROM text is
// greatest (Tally's YYYYMMDD compares in time as text); the first of equals; null for none.
const Element* latest(const Element& element, std::string_view list_tag);

struct Named {
    std::string name;
    const Element* element;
};

// The named elements of a sequence, one by one as the input is read; elements without a
// name (the empty object Tally adds to collection exports) are dropped.
class WithNames {
public:
    explicit WithNames(ElementSource& elements) : elements_(elements) {}
    std::optional<Named> next();

private:
    ElementSource& elements_;
};

// Every named element with the tag in a document (the root too when it matches), in order.
std::vector<Named> named(const Element& root, std::string_view tag);

struct MasterIds {
    std::string guid;
    std::int64_t alter_id = 0;
};
MasterIds master_ids(const Element& element);

// ---------------------------------------------------------------------------
// Fields fetched.

struct FetchText {
    std::string_view object_type;
    std::string_view fetch;
};
// Per object type, the FETCH text of its master collection.
extern const std::array<FetchText, 10> MASTER_FETCH;
// The FETCH text for an object type of MASTER_FETCH; throws std::out_of_range otherwise.
std::string_view master_fetch(std::string_view object_type);
// Month-end closing stock ("StockItem").
extern const std::string_view STOCK_CLOSING_FETCH;
// The last date of a company's data ("Company").
extern const std::string_view COMPANY_END_FETCH;

// ---------------------------------------------------------------------------
// Masters.

struct CompanyInfo {
    std::string guid;
    Date books_from;
};
// The company of that exact name in a "Company" answer, or nothing.
std::optional<CompanyInfo> company_info(const Element& root, std::string_view company);
// The later of its last voucher date and its period end; nothing when the company is not in
// the answer or either date is missing.
std::optional<Date> company_end(const Element& root, std::string_view company);

struct GroupInfo {
    std::string primary_group;
    std::string nature;
    std::int64_t is_revenue = 0;
};

// Group name to its information, looked up by ledgers.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using GroupInfoMap = std::unordered_map<std::string, GroupInfo, StringHash, std::equal_to<>>;

struct GroupRows {
    Rows rows;  // groups
    GroupInfoMap info;
};
GroupRows groups(const Element& root, std::string_view company);

struct LedgerRows {
    Rows ledgers;
    Rows opening_bills;  // ledger_opening_bills
};
LedgerRows ledgers(ElementSource& elements, std::string_view company, const GroupInfoMap& group_info);

// One extra column of simple_masters: the column's name and the XML tag it is read from.
struct Field {
    std::string_view column;
    std::string_view tag;
};
// Rows of company, name, the fields' texts in order, guid and alter_id, one per named
// element with the tag.
Rows simple_masters(const Element& root, std::string_view company, std::string_view tag,
                    std::span<const Field> fields);
Rows voucher_types(const Element& root, std::string_view company);
Rows units(const Element& root, std::string_view company);
// The three other simple masters as the export run reads them.
Rows cost_centres(const Element& root, std::string_view company);
Rows godowns(const Element& root, std::string_view company);
Rows stock_groups(const Element& root, std::string_view company);
Rows stock_categories(const Element& root, std::string_view company);

struct StockItemRows {
    Rows items;              // stock_items
    Rows opening_batches;    // stock_item_opening_batches
};
StockItemRows stock_items(ElementSource& elements, std::string_view company);

// Rows of stock_item_monthly_closing for items with a closing quantity or value.
Rows stock_closing(ElementSource& elements, std::string_view company, Date as_of, Date valued_from);

// The 1 April on which the day's financial year (April to March) begins.
Date financial_year_start(Date day);

// ---------------------------------------------------------------------------
// Vouchers.

// The FETCH text of the voucher collection: 72 fields joined by ", ".
extern const std::string VOUCHER_FETCH;
// Base voucher types whose ledger lines are left out.
extern const std::array<std::string_view, 12> NON_ACCOUNTING_TYPES;
// Base voucher types whose inventory lines are left out.
extern const std::array<std::string_view, 4> NON_STOCK_TYPES;

// Voucher type name to a name (its parent, or its base type), in order.
using TypeMapping = std::vector<std::pair<std::string, std::string>>;

// Name to parent from voucher_types rows; a later row of a name replaces the parent of an
// earlier one, which keeps its place.
TypeMapping voucher_type_parents(const Rows& voucher_type_rows);
// Each type's base type: the predefined type reached by following parents upward.
TypeMapping base_voucher_types(const TypeMapping& parents);

struct VoucherRows {
    // Rows per table, in the order of VOUCHER_TABLES.
    std::array<Rows, 6> tables;
    // Counters that grew, by name (in code point order).
    std::map<std::string, std::int64_t> counters;

    Rows& rows(std::string_view table_name);
    const Rows& rows(std::string_view table_name) const;
};
// The rows of one chunk of "VOUCHER" elements.
VoucherRows vouchers(ElementSource& elements, std::string_view company, const TypeMapping& base_types);

// The GST rate of one inventory line, to 0.01.
Decimal gst_rate(const Element& entry);

}  // namespace orvane
