/*
 * Adds up what vouchers move per ledger and item, then adds the openings to give closing figures
 * for a day. A query sums whole months from a cache filled on first use, and reads the vouchers of
 * a partly covered last month day by day. The ledger figures also need the item movements, because
 * profit and loss and sometimes stock depend on the stock's value. The cache is the only state
 * that changes after construction, and a mutex guards it.
 */
#include "tally_sim/balances.h"

#include "tally_sim/kinds.h"
#include "tally_sim/vouchers.h"

namespace orvane::sim {

namespace {

// Months counted from the books' first month (0).
int month_number(Date books_from, Date day) {
    return (day.year - books_from.year) * 12 + (day.month - books_from.month);
}

// Inverse of month_number, carrying into later years: for books from April 2024, month 9 gives m =
// 12, so January 2025.
Date month_start(Date books_from, int month) {
    int m = books_from.month - 1 + month;
    return {books_from.year + m / 12, m % 12 + 1, 1};
}

// Adds what one voucher moves, as Tally posts it.
void count(const Voucher& v, Movements& into) {
    if (v.optional || v.cancelled) return;
    if (posts_ledgers(v.kind)) {
        for (const auto& line : v.lines) into.ledger[static_cast<std::size_t>(line.ledger)] += line.amount;
    }
    if (posts_stock(v.kind)) {
        auto add = [&](const std::vector<ItemLine>& lines) {
            // The sign comes from each line's own inward flag, not from which of the three lists
            // holds it.
            for (const auto& line : lines) into.item[static_cast<std::size_t>(line.item)] += line.inward ? line.qty : -line.qty;
        };
        add(v.items);
        add(v.items_in);
        add(v.items_out);
    }
}

}  // namespace

// Both sides must be sized from the same masters, as the loops index `other` by this object's
// lengths.
void Movements::add(const Movements& other) {
    for (std::size_t i = 0; i < ledger.size(); ++i) ledger[i] += other.ledger[i];
    for (std::size_t i = 0; i < item.size(); ++i) item[i] += other.item[i];
}

Balances::Balances(const Masters& masters, DayVouchers day, Date books_from, Date ending_at, bool stock_in_accounts)
    : masters_(masters),
      day_(std::move(day)),
      books_from_(books_from),
      ending_at_(ending_at),
      stock_in_accounts_(stock_in_accounts) {}

// Entries are matched by month number and by position in the masters, so both books need the same
// first month and the same order of ledgers and items. The two locks are never held together,
// which rules out a deadlock between them, and only pointers are copied.
void Balances::take_over(const Balances& earlier, const std::vector<Date>& changed_months) {
    std::map<int, std::shared_ptr<const Movements>> kept;
    {
        std::lock_guard<std::mutex> lock(earlier.cache_mutex_);
        kept = earlier.month_cache_;
    }
    for (Date month : changed_months) kept.erase(month_number(books_from_, month));
    std::lock_guard<std::mutex> lock(cache_mutex_);
    month_cache_ = std::move(kept);
}

const Movements& Balances::month_movements(int month) const {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        auto it = month_cache_.find(month);
        if (it != month_cache_.end()) return *it->second;
    }
    auto m = std::make_shared<Movements>();
    m->ledger.assign(masters_.ledgers.size(), 0);
    m->item.assign(masters_.items.size(), 0);
    Date first = month_start(books_from_, month);
    // Stopping at ending_at_ leaves the final month's entry complete for these books even when
    // they end mid-month.
    for (Date d = first; d.month == first.month && d <= ending_at_; d = d.plus_days(1)) {
        for (const auto& v : day_(d)) count(v, *m);
    }
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // The lock is free while vouchers are generated, so two threads may count the same month;
    // emplace keeps the first result and both return that one.
    auto [it, inserted] = month_cache_.emplace(month, std::move(m));
    return *it->second;
}

Movements Balances::movements_through(Date day) const {
    Movements total;
    total.ledger.assign(masters_.ledgers.size(), 0);
    total.item.assign(masters_.items.size(), 0);
    // Before the books start nothing has moved, so closings equal openings.
    if (day < books_from_) return total;
    if (day > ending_at_) day = ending_at_;
    int last = month_number(books_from_, day);
    for (int m = 0; m < last; ++m) total.add(month_movements(m));
    // With books from 1 April, 15 June gives last = 2: April and May come from the cache and 1 to
    // 15 June are counted here, uncached. 30 June would use the cached month.
    if (day == day.month_end() || day == ending_at_) {
        total.add(month_movements(last));
    } else {
        for (Date d{day.year, day.month, 1}; d <= day; d = d.plus_days(1)) {
            for (const auto& v : day_(d)) count(v, total);
        }
    }
    return total;
}

Money Balances::stock_value(int item, Qty qty) const {
    return line_value(qty, masters_.items[static_cast<std::size_t>(item)].cost);
}

std::vector<Qty> Balances::item_closing(Date day) const {
    Movements m = movements_through(day);
    std::vector<Qty> out(masters_.items.size());
    for (std::size_t i = 0; i < masters_.items.size(); ++i) out[i] = masters_.items[i].opening + m.item[i];
    return out;
}

std::vector<Money> Balances::ledger_closing(Date day) const {
    Movements m = movements_through(day);
    std::vector<Money> out(masters_.ledgers.size());
    Money revenue = 0;
    for (std::size_t i = 0; i < masters_.ledgers.size(); ++i) {
        out[i] = masters_.ledgers[i].opening + m.ledger[i];
        int g = masters_.ledgers[i].group;
        // Only movements count towards the result, not openings; a negative group index means
        // there is no group to look up.
        if (g >= 0 && masters_.groups[static_cast<std::size_t>(g)].is_revenue) revenue += m.ledger[i];
    }
    // The stock's value on the day, as the month-end closing stock reports it, and at the
    // books' start (the items' opening values).
    Money opening_stock = 0, closing_stock = 0;
    for (std::size_t j = 0; j < masters_.items.size(); ++j) {
        opening_stock += masters_.items[j].opening_value;
        closing_stock += stock_value(static_cast<int>(j), masters_.items[j].opening + m.item[j]);
    }
    // Runs after the first loop because it needs the full totals. Income of -1000, expenses of
    // 600, opening stock 200 and closing stock 250 give -450, a profit of 450 on top of the
    // ledger's opening.
    for (std::size_t i = 0; i < masters_.ledgers.size(); ++i) {
        // Tally's profit and loss account carries the result since the books began: income
        // less expenses, and the stock that closes the period less the stock it opened with
        // (debit positive, so a profit and a rise in stock are credits).
        if (masters_.ledgers[i].role == Role::profit_loss)
            out[i] = masters_.ledgers[i].opening + revenue + opening_stock - closing_stock;
        // Stock kept outside the accounts: the Stock-in-Hand ledger shows the stock's value.
        if (masters_.ledgers[i].role == Role::stock && !stock_in_accounts_) out[i] = closing_stock;
    }
    return out;
}

}  // namespace orvane::sim
