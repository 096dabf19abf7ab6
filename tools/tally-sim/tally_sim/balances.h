// The balances of a generated company as Tally reports them: the closing balance of every
// ledger and the closing quantity of every stock item on any day, from the openings and the
// movements of the vouchers up to that day. The movements of whole months are counted once,
// on first use, and kept (one number per ledger and item and month).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/calendar.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"

namespace orvane::sim {

// Movements of every ledger and stock item since the books began.
struct Movements {
    std::vector<Money> ledger;
    std::vector<Qty> item;
    void add(const Movements& other);
};

class Balances {
public:
    // Books from `books_from` to `ending_at` with these masters and calendar, which must
    // outlive the balances; `seed` is the company's.
    Balances(const Masters& masters, const Calendar& calendar, std::uint64_t seed, Date books_from, Date ending_at,
             bool stock_in_accounts);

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
    const Calendar& calendar_;
    std::uint64_t seed_;
    Date books_from_, ending_at_;
    bool stock_in_accounts_;

    mutable std::mutex cache_mutex_;
    mutable std::map<int, std::unique_ptr<Movements>> month_cache_;
};

}  // namespace orvane::sim
