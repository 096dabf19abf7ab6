// Sums over rows of the voucher tables and the month-end closing stock: what the consistency
// checks take of rows that a destination carries over without handing them back one by one
// (an incremental run, sinks/held_data.h). Filled where the rows are, read by checks/.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane {

struct RowSums {
    // Rows of `vouchers`.
    std::int64_t vouchers = 0;
    // Ledger name to the sum of the amounts of its `voucher_ledger_entries` rows (money).
    std::map<std::string, Decimal> ledger_amounts;
    // (stock item, first day of a month) to the sum of the quantities of its
    // `voucher_inventory_entries` rows dated in that month (4 places).
    std::map<std::pair<std::string, Date>, Decimal> item_month_quantities;
    // Vouchers whose ledger lines do not add up to zero, with the sum they add up to.
    struct Unbalanced {
        Date date;
        std::string voucher_type, voucher_number;
        Decimal difference;
    };
    std::vector<Unbalanced> unbalanced;
    // The `stock_item_monthly_closing` rows of each month end, in date order: stock item to
    // closing quantity, and the sum of the closing values (0 without places when none).
    struct MonthEnd {
        Date as_of;
        std::map<std::string, Decimal> closing;
        Decimal value;
    };
    std::vector<MonthEnd> month_ends;
};

}  // namespace orvane
