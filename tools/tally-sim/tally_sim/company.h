// One simulated company: its name and GUID, the dates of its books, the masters and the
// calendar its vouchers are generated from, and its books as they stand now (a Snapshot),
// which edits between runs replace. Nothing here knows about XML or HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/balances.h"
#include "tally_sim/calendar.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"
#include "tally_sim/edits.h"
#include "tally_sim/options.h"
#include "tally_sim/snapshot.h"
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
    const std::string& state() const { return state_; }
    bool stock_in_accounts() const { return stock_in_accounts_; }
    const Calendar& calendar() const { return calendar_; }
    // The masters as made, before any edit.
    const Masters& made() const { return made_; }

    // The books as they stand now. A snapshot stays as it was when later edits land.
    std::shared_ptr<const Snapshot> now() const;
    // Applies a batch of edits (edits.h) as one step; throws std::invalid_argument, changing
    // nothing, when one of them names nothing of the books.
    void edit(const std::vector<Edit>& edits);

    // The vouchers of a day as generated, before any edit: drawn from the masters as made.
    std::vector<Voucher> generated_on(Date day) const { return sim::vouchers_on(day, made_, calendar_, seed_); }

    // The books now, for callers that look once (tests, the command line).
    Date last_voucher_date() const { return now()->last_voucher_date(); }
    const std::vector<Group>& groups() const { return now()->groups(); }
    const std::vector<Ledger>& ledgers() const { return now()->ledgers(); }
    const std::vector<VoucherType>& voucher_types() const { return now()->voucher_types(); }
    const std::vector<CostCentre>& cost_centres() const { return now()->cost_centres(); }
    const std::vector<SimpleMaster>& godowns() const { return now()->godowns(); }
    const std::vector<Unit>& units() const { return now()->units(); }
    const std::vector<SimpleMaster>& stock_groups() const { return now()->stock_groups(); }
    const std::vector<SimpleMaster>& stock_categories() const { return now()->stock_categories(); }
    const std::vector<StockItem>& stock_items() const { return now()->stock_items(); }
    std::vector<Voucher> vouchers_on(Date day) const { return now()->vouchers_on(day); }
    int voucher_count(Date day) const { return now()->voucher_count(day); }
    Movements movements_through(Date day) const { return now()->movements_through(day); }
    std::vector<Money> ledger_closing(Date day) const { return now()->ledger_closing(day); }
    std::vector<Qty> item_closing(Date day) const { return now()->item_closing(day); }
    Money stock_value(int item, Qty qty) const { return now()->stock_value(item, qty); }

private:
    int index_;
    std::uint64_t seed_;
    std::string name_, guid_, state_;
    Date books_from_, ending_at_;
    bool stock_in_accounts_;
    // Made in this order: the calendar needs to know whether there is stock to move.
    Masters made_;
    Calendar calendar_;
    mutable std::mutex mutex_;
    std::mutex edit_mutex_;  // one batch of edits at a time
    std::shared_ptr<const Snapshot> now_;
    // Every snapshot ever made stays until the company goes: references that callers took
    // from one (a ledger list, say) never dangle.
    std::vector<std::shared_ptr<const Snapshot>> history_;
};

// The company GUID made from a seed: a UUID-like text.
std::string make_guid(std::uint64_t seed);

}  // namespace orvane::sim
