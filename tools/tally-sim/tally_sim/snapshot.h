// One company's books as they stand at one moment: its masters, the vouchers of every day
// and the balances they give. The books as generated are the first snapshot; every batch of
// edits (edits.h) makes a new one and leaves the earlier ones as they were, so an answer
// that is being written while an edit lands reads one consistent state to its end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/balances.h"
#include "tally_sim/calendar.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"
#include "tally_sim/vouchers.h"

namespace orvane::sim {

class Company;
struct Edit;

// What the edits so far changed among the vouchers: every voucher that was altered, moved,
// deleted or added, by master id, in its current form (nothing: deleted).
struct VoucherChanges {
    std::unordered_map<std::uint32_t, std::optional<Voucher>> current;
    // The vouchers of `current` that exist, by the day they are dated now.
    std::map<Date, std::vector<std::uint32_t>> by_day;
    // Generated vouchers that left their day (deleted or moved), per day.
    std::map<Date, int> left;
};

class Snapshot {
public:
    // The books as generated.
    explicit Snapshot(const Company& company);

    const Company& company() const { return company_; }
    const std::string& name() const;
    const std::string& guid() const;
    Date books_from() const;
    Date ending_at() const;

    const Masters& masters() const { return masters_; }
    const std::vector<Group>& groups() const { return masters_.groups; }
    const std::vector<Ledger>& ledgers() const { return masters_.ledgers; }
    const std::vector<VoucherType>& voucher_types() const { return masters_.voucher_types; }
    const std::vector<CostCentre>& cost_centres() const { return masters_.cost_centres; }
    const std::vector<SimpleMaster>& godowns() const { return masters_.godowns; }
    const std::vector<Unit>& units() const { return masters_.units; }
    const std::vector<SimpleMaster>& stock_groups() const { return masters_.stock_groups; }
    const std::vector<SimpleMaster>& stock_categories() const { return masters_.stock_categories; }
    const std::vector<StockItem>& stock_items() const { return masters_.items; }

    // The vouchers dated on that day, in the order Tally lists them (by master id); none
    // outside the books.
    std::vector<Voucher> vouchers_on(Date day) const;
    int voucher_count(Date day) const;
    // The voucher with that master id, wherever it is dated now; nothing when there is none.
    std::optional<Voucher> voucher(std::uint32_t id) const;
    // The last day with a voucher (the first day of the books when none has one).
    Date last_voucher_date() const;

    // Movements of ledgers and stock items from the books' start up to and including `day`.
    Movements movements_through(Date day) const { return balances_.movements_through(day); }
    // Closing balance (debit positive) of every ledger and closing quantity of every stock
    // item as of `day`, as Tally reports them.
    std::vector<Money> ledger_closing(Date day) const { return balances_.ledger_closing(day); }
    std::vector<Qty> item_closing(Date day) const { return balances_.item_closing(day); }
    // Value of a quantity of an item at its valuation rate.
    Money stock_value(int item, Qty qty) const { return balances_.stock_value(item, qty); }

    // The highest alteration id of any object of the company: an edit gives the object it
    // alters the next one, as Tally does.
    std::uint32_t last_alter_id() const { return last_alter_; }
    // The master id the next added voucher gets.
    std::uint32_t next_voucher_id() const { return next_id_; }

    // The books after `edits`, applied in order. Throws std::invalid_argument for an edit that
    // names no voucher or master of these books, or a date outside them; nothing changes then.
    std::shared_ptr<const Snapshot> edited(const std::vector<Edit>& edits) const;

private:
    Snapshot(const Snapshot& earlier, int);  // a copy to edit: everything but the balances' cache
    void apply(const Edit& edit, std::vector<Date>& changed_months);
    // Stores a voucher's new form (nothing: deleted) and notes the months it left and reached.
    void put(std::uint32_t id, std::optional<Voucher> now, std::vector<Date>& changed_months);
    void bind_balances();

    const Company& company_;
    Masters masters_;
    VoucherChanges changes_;
    std::uint32_t last_alter_ = 0;
    std::uint32_t next_id_ = 0;
    Balances balances_;
};

}  // namespace orvane::sim
