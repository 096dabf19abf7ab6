// The consistency checks of one company's export: the exported rows against the balances
// that Tally computes itself. The result is report lines and one verdict; a failed check
// never stops an export.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/tables/catalogue.h"
#include "orvane/tables/row_sums.h"
#include "orvane/values/date.h"
#include "orvane/values/decimal.h"

namespace orvane {

struct CheckReport {
    std::vector<std::string> lines;
    bool passed = true;
};

class Checks {
public:
    // Largest absolute difference that still passes (voucher and ledger balances, quantities).
    static const Decimal TOLERANCE;
    // Largest difference between the Stock-in-Hand ledgers' total and a month end's stock
    // valuation that still counts as equal.
    static const Decimal STOCK_VALUE_TOLERANCE;
    // Largest number of detail lines written for each kind of difference.
    static constexpr std::size_t SHOWN = 10;

    // One chunk of vouchers: the rows of `vouchers`, `voucher_ledger_entries` and
    // `voucher_inventory_entries`. Every ledger line of a voucher comes in the same call as
    // its voucher row.
    void add_vouchers(const Rows& vouchers, const Rows& ledger_entries, const Rows& inventory_entries);
    // The `stock_item_monthly_closing` rows of one month end dated `as_of`.
    void add_stock_closing(const std::string& company, Date as_of, const Rows& rows);
    // The same month end given by its stock item to closing quantity and its total value.
    void add_stock_closing(const std::string& company, Date as_of, std::map<std::string, Decimal> closing, Decimal value);
    // Voucher rows of the company given by their sums (rows carried over from the last run,
    // which the run never sees one by one); the month ends of `sums` are not added here, each
    // comes in its month's place through add_stock_closing.
    void add_sums(const std::string& company, const RowSums& sums);
    // `ledgers` and `stock_items` rows carry Tally's closing values as of the export's last
    // date; `from_books_start` tells whether the export starts at the books' first date.
    CheckReport report(const Rows& ledgers, const Rows& stock_items, bool from_books_start) const;

private:
    struct MonthEnd {
        std::string company;
        Date as_of;
        std::map<std::string, Decimal> closing;  // stock item to closing quantity
        Decimal value;                           // 0 (no places) when the month end had no rows
    };
    struct Unbalanced {
        Date date;
        std::string voucher_type;
        std::string voucher_number;
        Decimal difference;
    };
    using Key = std::pair<std::string, std::string>;  // (company, name)

    // The Stock-in-Hand exemption: when stock ledgers differ and their combined closing
    // balance matches some month end's valuation, they are taken out of `differing` and the
    // line explaining why is returned.
    std::optional<std::string> stock_ledgers_at_stock_value(const Rows& ledgers,
                                                            std::vector<std::size_t>& differing) const;
    // Month end by month end, items in code point order of their names.
    std::vector<std::string> monthly_stock_diffs(const Rows& stock_items) const;

    std::map<Key, Decimal> ledger_movement_;
    std::map<Key, Decimal> item_movement_;
    // (company, item) to month's first day to movement: ordered by month, so the movement up
    // to a month end is a prefix sum.
    std::map<Key, std::map<Date, Decimal>> item_month_movement_;
    std::vector<MonthEnd> stock_closing_;
    std::vector<Unbalanced> unbalanced_;
    std::int64_t vouchers_ = 0;
};

}  // namespace orvane
