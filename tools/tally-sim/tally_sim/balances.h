// The balances of a generated company as Tally reports them: the closing balance of every
// ledger and the closing quantity of every stock item on any day, from the openings and the
// movements of the vouchers up to that day. The movements of whole months are counted once,
// on first use, and kept (one number per ledger and item and month); the books after an edit
// take over the months the edit left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"
#include "tally_sim/vouchers.h"

namespace orvane::sim {

// Movements of every ledger and stock item since the books began.
struct Movements {
    std::vector<Money> ledger;
    std::vector<Qty> item;
    void add(const Movements& other);
};

class Balances {
public:
    // The vouchers of one day, in the order Tally lists them.
    using DayVouchers = std::function<std::vector<Voucher>(Date)>;

    // Books from `books_from` to `ending_at` with these masters, which must outlive the
    // balances, and the vouchers `day` gives.
    Balances(const Masters& masters, DayVouchers day, Date books_from, Date ending_at, bool stock_in_accounts);

    // Keeps the months already counted by `earlier` (the books before an edit) except those
    // the edit changed, given as the first day of each.
    void take_over(const Balances& earlier, const std::vector<Date>& changed_months);

    // Movements of ledgers and stock items from the books' start up to and including `day`.
    Movements movements_through(Date day) const;
    // Closing balance (debit positive) of every ledger and closing quantity of every stock
    // item as of `day`, as Tally reports them.
    std::vector<Money> ledger_closing(Date day) const;
    std::vector<Qty> item_closing(Date day) const;
    // Value of a quantity of an item at its valuation rate.
    Money stock_value(int item, Qty qty) const;

private:
    const Movements& month_movements(int month) const;

    const Masters& masters_;
    DayVouchers day_;
    Date books_from_, ending_at_;
    bool stock_in_accounts_;

    mutable std::mutex cache_mutex_;
    mutable std::map<int, std::shared_ptr<const Movements>> month_cache_;
};

}  // namespace orvane::sim
