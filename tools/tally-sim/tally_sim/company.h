// One simulated company: its name and GUID, the dates of its books, and its masters,
// calendar, vouchers and balances, as the answers to collection exports read them. Nothing
// here knows about XML or HTTP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/balances.h"
#include "tally_sim/calendar.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"
#include "tally_sim/options.h"
#include "tally_sim/vouchers.h"

namespace orvane::sim {

class Company {
public:
    // The index-th company (from 0) of the books `options` describe.
    Company(const Options& options, int index);
    Company(const Company&) = delete;
    Company& operator=(const Company&) = delete;

    int index() const { return index_; }
    const std::string& name() const { return name_; }
    const std::string& guid() const { return guid_; }
    Date books_from() const { return books_from_; }
    Date ending_at() const { return ending_at_; }  // the last day of the last year
    Date last_voucher_date() const { return calendar_.last_voucher(); }
    const std::string& state() const { return state_; }
    bool stock_in_accounts() const { return stock_in_accounts_; }

    const std::vector<Group>& groups() const { return masters_.groups; }
    const std::vector<Ledger>& ledgers() const { return masters_.ledgers; }
    const std::vector<VoucherType>& voucher_types() const { return masters_.voucher_types; }
    const std::vector<CostCentre>& cost_centres() const { return masters_.cost_centres; }
    const std::vector<SimpleMaster>& godowns() const { return masters_.godowns; }
    const std::vector<Unit>& units() const { return masters_.units; }
    const std::vector<SimpleMaster>& stock_groups() const { return masters_.stock_groups; }
    const std::vector<SimpleMaster>& stock_categories() const { return masters_.stock_categories; }
    const std::vector<StockItem>& stock_items() const { return masters_.items; }

    // The vouchers dated on that day, in the order Tally lists them; none outside the books.
    std::vector<Voucher> vouchers_on(Date day) const { return sim::vouchers_on(day, masters_, calendar_, seed_); }
    // Number of vouchers on that day.
    int voucher_count(Date day) const { return calendar_.voucher_count(day); }

    // Movements of ledgers and stock items from the books' start up to and including `day`.
    Movements movements_through(Date day) const { return balances_.movements_through(day); }
    // Closing balance (debit positive) of every ledger and closing quantity of every stock
    // item as of `day`, as Tally reports them.
    std::vector<Money> ledger_closing(Date day) const { return balances_.ledger_closing(day); }
    std::vector<Qty> item_closing(Date day) const { return balances_.item_closing(day); }
    // Value of a quantity of an item at its valuation rate.
    Money stock_value(int item, Qty qty) const { return balances_.stock_value(item, qty); }

private:
    int index_;
    std::uint64_t seed_;
    std::string name_, guid_, state_;
    Date books_from_, ending_at_;
    bool stock_in_accounts_;
    // Made in this order: the calendar needs to know whether there is stock to move, and
    // the balances read both.
    Masters masters_;
    Calendar calendar_;
    Balances balances_;
};

// The company GUID made from a seed: a UUID-like text.
std::string make_guid(std::uint64_t seed);

}  // namespace orvane::sim
