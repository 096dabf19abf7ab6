// The master rows and the month-end stock rows of one company, and the fields fetched for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvane/extract/row_checks.h"
#include "orvane/extract/source.h"
#include "orvane/tables/catalogue.h"
#include "orvane/tally/element.h"
#include "orvane/values/date.h"

namespace orvane::extract {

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
//
// Each extraction throws SyncError when a value lies beyond its column (row_checks.h) and,
// given an Unread, counts there the values whose texts did not read.

struct CompanyInfo {
    std::string guid;
    Date books_from;               // EPOCH when missing or when it does not read
    std::string books_from_text;   // as Tally wrote it, trimmed; "" when missing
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
GroupRows groups(const Element& root, std::string_view company, Unread* unread = nullptr);

struct LedgerRows {
    Rows ledgers;
    Rows opening_bills;  // ledger_opening_bills
};
LedgerRows ledgers(ElementSource& elements, std::string_view company, const GroupInfoMap& group_info,
                   Unread* unread = nullptr);

// One extra column of simple_masters: the column's name and the XML tag it is read from.
struct Field {
    std::string_view column;
    std::string_view tag;
};
// Rows of company, name, the fields' texts in order, guid and alter_id, one per named
// element with the tag.
Rows simple_masters(const Element& root, std::string_view company, std::string_view tag,
                    std::span<const Field> fields, Unread* unread = nullptr);
Rows voucher_types(const Element& root, std::string_view company, Unread* unread = nullptr);
Rows units(const Element& root, std::string_view company, Unread* unread = nullptr);
// The three other simple masters as the export run reads them.
Rows cost_centres(const Element& root, std::string_view company, Unread* unread = nullptr);
Rows godowns(const Element& root, std::string_view company, Unread* unread = nullptr);
Rows stock_groups(const Element& root, std::string_view company, Unread* unread = nullptr);
Rows stock_categories(const Element& root, std::string_view company, Unread* unread = nullptr);

struct StockItemRows {
    Rows items;              // stock_items
    Rows opening_batches;    // stock_item_opening_batches
};
StockItemRows stock_items(ElementSource& elements, std::string_view company, Unread* unread = nullptr);

// Rows of stock_item_monthly_closing for items with a closing quantity or value.
Rows stock_closing(ElementSource& elements, std::string_view company, Date as_of, Date valued_from,
                   Unread* unread = nullptr);

}  // namespace orvane::extract
