// The voucher rows of one chunk of vouchers: the six voucher tables and the counters of what
// extraction passed over.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/extract/row_checks.h"
#include "orvane/extract/source.h"
#include "orvane/tables/catalogue.h"
#include "orvane/tally/element.h"
#include "orvane/values/decimal.h"

namespace orvane::extract {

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
// The rows of one chunk of "VOUCHER" elements. Throws SyncError when a value lies beyond its
// column (row_checks.h); counts in `unread`, when given, the values whose texts did not read.
VoucherRows vouchers(ElementSource& elements, std::string_view company, const TypeMapping& base_types,
                     Unread* unread = nullptr);

// The GST rate of one inventory line, to 0.01.
Decimal gst_rate(const Element& entry);

}  // namespace orvane::extract
