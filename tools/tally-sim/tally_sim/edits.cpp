/*
 * Turns edit texts into Edit values, draws repeatable random batches, and applies single edits to
 * a snapshot. Parsing resolves a voucher's place in its day and a master's name against the
 * current books, so an Edit carries ids and indexes that apply can look up directly. Voucher edits
 * change a copy and hand it to put, while master edits change the snapshot's masters in place.
 * Altered vouchers and masters take the next number from last_alter_, and input that fits nothing
 * in the books ends in std::invalid_argument.
 */
#include "tally_sim/edits.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

#include "orvane/values/decimal.h"
#include "tally_sim/company.h"
#include "tally_sim/random.h"
#include "tally_sim/request.h"
#include "tally_sim/snapshot.h"

namespace orvane::sim {

namespace {

// Being noreturn, it lets functions such as ledger_named end on a refusal without a return value.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

// Multiplies before dividing, so rounding happens once: 333 at 110 percent is 36630 / 100, which
// div_round brings to a whole unit.
Money scaled(Money m, int percent) { return div_round(m * percent, 100); }

// After the parts of a whole were scaled one by one, the last part takes the rounding, so
// the parts add up to the whole as closely as they did before.
template <class Part, class Get>
void keep_sum(std::vector<Part>& parts, Money old_whole, Money old_sum, Money new_whole, Get amount) {
    // With no parts there is nothing to carry the rounding, and back() would be undefined.
    if (parts.empty()) return;
    Money new_sum = 0;
    for (auto& p : parts) new_sum += amount(p);
    // A gap that already existed between whole and parts is kept, not closed. Parts 333, 333 and
    // 334 of 1000 at 110 percent become 366, 366 and 367, or 1099 against a whole of 1100; with no
    // old gap the last part gains 1 and ends at 368.
    amount(parts.back()) += (new_whole - new_sum) - (old_whole - old_sum);
}

Money sum_bills(const LedgerLine& l) {
    Money s = 0;
    for (const auto& b : l.bills) s += b.amount;
    return s;
}
Money sum_costs(const LedgerLine& l) {
    Money s = 0;
    for (const auto& c : l.costs) s += c.amount;
    return s;
}

void scale_line(LedgerLine& line, int percent) {
    // The old sums must be taken before any scaling, because keep_sum compares the gap before with
    // the gap after.
    Money old_amount = line.amount, old_bills = sum_bills(line), old_costs = sum_costs(line);
    line.amount = scaled(line.amount, percent);
    for (auto& b : line.bills) b.amount = scaled(b.amount, percent);
    for (auto& c : line.costs) c.amount = scaled(c.amount, percent);
    keep_sum(line.bills, old_amount, old_bills, line.amount, [](BillAllocation& b) -> Money& { return b.amount; });
    keep_sum(line.costs, old_amount, old_costs, line.amount, [](CostAllocation& c) -> Money& { return c.amount; });
}

// Moves a line's amount by `delta`, its allocations with it.
void shift_line(LedgerLine& line, Money delta) {
    line.amount += delta;
    // Bills and cost allocations are two separate splits of the same amount, so each takes the
    // full delta, on its last part.
    if (!line.bills.empty()) line.bills.back().amount += delta;
    if (!line.costs.empty()) line.costs.back().amount += delta;
}

// Quantities stay as they are; the change is carried by rate and amount, which are rounded
// separately. Batch amounts are then made to follow the item's amount as closely as before.
void scale_items(std::vector<ItemLine>& lines, int percent) {
    for (auto& item : lines) {
        Money old_amount = item.amount, old_batches = 0;
        for (const auto& b : item.batches) old_batches += b.amount;
        item.amount = scaled(item.amount, percent);
        item.rate = scaled(item.rate, percent);
        for (auto& b : item.batches) b.amount = scaled(b.amount, percent);
        keep_sum(item.batches, old_amount, old_batches, item.amount, [](BatchLine& b) -> Money& { return b.amount; });
    }
}

void alter_amount(Voucher& v, int percent) {
    if (percent <= 0) refuse("alter needs a percentage above 0");
    // The sum of the signed lines before scaling is the target to restore afterwards, whatever it
    // was.
    Money before = 0;
    for (const auto& l : v.lines) before += l.amount;
    for (auto& l : v.lines) scale_line(l, percent);
    scale_items(v.items, percent);
    scale_items(v.items_in, percent);
    scale_items(v.items_out, percent);
    // The voucher still balances: the largest line takes the paise of rounding.
    Money after = 0;
    for (const auto& l : v.lines) after += l.amount;
    if (after != before && !v.lines.empty()) {
        auto largest = std::max_element(v.lines.begin(), v.lines.end(), [](const LedgerLine& a, const LedgerLine& b) {
            return std::abs(a.amount) < std::abs(b.amount);
        });
        shift_line(*largest, before - after);
    }
}

// The next member of `pool` after `current` (another one when the pool has two or more).
int next_in(const std::vector<int>& pool, int current) {
    auto it = std::find(pool.begin(), pool.end(), current);
    // A ledger outside the pool, or alone in it, comes back unchanged, so the caller needs no
    // check of its own. In a pool of 3, 7 and 9, the ledger after 9 is 3.
    if (it == pool.end() || pool.size() < 2) return current;
    ++it;
    return it == pool.end() ? pool.front() : *it;
}

// Changes at most one line. A voucher with neither an expense, a bank nor a party line keeps its
// ledgers, though apply still gives it a new alter number.
void alter_ledger(Voucher& v, const Masters& m) {
    // All lines are searched for an expense before any is searched for a bank, so an expense line
    // wins even when a bank line stands first.
    for (const std::vector<int>* pool : {&m.expenses, &m.banks}) {
        for (auto& line : v.lines) {
            if (std::find(pool->begin(), pool->end(), line.ledger) == pool->end()) continue;
            int other = next_in(*pool, line.ledger);
            // The party has to follow when it names the same ledger, and the comparison must come
            // before line.ledger is overwritten.
            if (v.party == line.ledger) v.party = other;
            line.ledger = other;
            return;
        }
    }
    for (auto& line : v.lines) {
        if (!line.party) continue;
        // A party that is not a customer is looked up among the suppliers; if it is in neither
        // pool, next_in leaves it as it is.
        const std::vector<int>& pool =
            std::find(m.customers.begin(), m.customers.end(), line.ledger) != m.customers.end() ? m.customers : m.suppliers;
        int other = next_in(pool, line.ledger);
        if (v.party == line.ledger) v.party = other;
        line.ledger = other;
        return;
    }
}

// Compares names exactly and returns the index, which is how voucher lines and edits refer to a
// ledger.
int ledger_named(const Masters& m, std::string_view name) {
    for (std::size_t i = 0; i < m.ledgers.size(); ++i) {
        if (m.ledgers[i].name == name) return static_cast<int>(i);
    }
    refuse("no ledger named '" + std::string(name) + "'");
}

int item_named(const Masters& m, std::string_view name) {
    for (std::size_t i = 0; i < m.items.size(); ++i) {
        if (m.items[i].name == name) return static_cast<int>(i);
    }
    refuse("no stock item named '" + std::string(name) + "'");
}

}  // namespace

// These are the words parse_edits accepts. Its "random" has no entry here because it expands into
// edits of the other kinds.
const char* edit_name(EditKind kind) {
    switch (kind) {
        case EditKind::alter_amount: return "alter";
        case EditKind::alter_ledger: return "ledger";
        case EditKind::move: return "move";
        case EditKind::remove: return "delete";
        case EditKind::add: return "add";
        case EditKind::cancel: return "cancel";
        case EditKind::make_optional: return "optional";
        case EditKind::ledger_opening: return "opening";
        case EditKind::rename_ledger: return "rename";
        case EditKind::stock_opening: return "stock-opening";
    }
    return "?";
}

// Works on this snapshot's own masters, ids and alter counter. Only voucher edits pass
// changed_months on, through put; edits of masters leave it untouched.
void Snapshot::apply(const Edit& e, std::vector<Date>& changed_months) {
    const Company& c = company_;
    auto inside = [&](Date d) {
        if (d < c.books_from() || d > c.ending_at()) {
            refuse("the date " + d.iso() + " is outside the books (" + c.books_from().iso() + " to " + c.ending_at().iso() + ")");
        }
    };
    // Returns a copy, so changes to it reach the books only when put stores it.
    auto existing = [&]() {
        std::optional<Voucher> v = voucher(e.voucher);
        if (!v) refuse("no voucher with master id " + std::to_string(e.voucher));
        return *v;
    };
    // The reference points into the ledger vector. Two may be held at once, as the opening edits
    // do, because no edit here adds or removes a ledger.
    auto ledger = [&](int index) -> Ledger& {
        if (index < 0 || static_cast<std::size_t>(index) >= masters_.ledgers.size()) refuse("no ledger number " + std::to_string(index));
        return masters_.ledgers[static_cast<std::size_t>(index)];
    };
    switch (e.kind) {
        case EditKind::alter_amount:
        case EditKind::alter_ledger:
        case EditKind::move:
        case EditKind::cancel:
        case EditKind::make_optional: {
            // These five kinds share one path: copy the voucher, change the copy, give it a new
            // alter number and store it under its old id.
            Voucher v = existing();
            if (e.kind == EditKind::alter_amount) alter_amount(v, e.percent);
            if (e.kind == EditKind::alter_ledger) alter_ledger(v, masters_);
            if (e.kind == EditKind::move) {
                inside(e.date);
                v.date = e.date;
            }
            // A cancelled voucher keeps its id, number and date but loses all its lines, so it no
            // longer carries amounts or goods. It cannot stay optional at the same time.
            if (e.kind == EditKind::cancel) {
                v.cancelled = true;
                v.optional = false;
                v.lines.clear();
                v.items.clear();
                v.items_in.clear();
                v.items_out.clear();
                v.narration = "Cancelled";
            }
            if (e.kind == EditKind::make_optional) v.optional = true;
            v.alter = ++last_alter_;
            put(v.id, std::move(v), changed_months);
            return;
        }
        case EditKind::remove:
            // Called only for its refusal: removing an unknown id must fail rather than pass
            // unnoticed.
            existing();
            put(e.voucher, std::nullopt, changed_months);
            return;
        case EditKind::add: {
            inside(e.date);
            std::optional<Voucher> model;
            // Zero means that no model was named; the calendar's voucher ids start above 100000,
            // so it cannot be a generated voucher's id.
            if (e.voucher) model = existing();
            // A voucher like one of that day, or of the nearest day before or after it.
            for (std::int64_t k = 0; !model && k <= c.ending_at().days() - c.books_from().days(); ++k) {
                // For 10 April this tries the 10th, 9th, 11th, 8th, 12th and so on, and the
                // earlier day wins at equal distance. The bound on k is the length of the books,
                // enough to reach every day from any date inside them.
                for (Date d : {e.date.plus_days(-k), e.date.plus_days(k)}) {
                    if (model || d < c.books_from() || d > c.ending_at()) continue;
                    auto day = vouchers_on(d);
                    if (!day.empty()) model = day.front();
                }
            }
            if (!model) refuse("the books have no voucher to model a new one on");
            // The copy keeps the model's party, lines and items, so it balances just as the model
            // does; only identity, date and number are its own.
            Voucher v = *model;
            v.id = next_id_++;
            v.alter = ++last_alter_;
            v.date = e.date;
            v.number += 100000;  // a number of its own in its series
            put(v.id, std::move(v), changed_months);
            return;
        }
        case EditKind::ledger_opening: {
            int capital = masters_.find_ledger(Role::capital);
            // On the capital account itself the two sides would cancel out and the edit would
            // change nothing.
            if (e.master == capital) refuse("the capital account takes the other side of an opening balance");
            Ledger& l = ledger(e.master);
            l.opening += e.amount;
            // The whole change goes to the first opening bill, so the bills move by the same
            // amount as the ledger's opening.
            if (l.bill_wise && !l.bills.empty()) l.bills.front().amount += e.amount;
            l.alter = ++last_alter_;
            Ledger& cap = ledger(capital);
            // An opening raised by 500 lowers capital by 500, which leaves the sum of all openings
            // unchanged. Both ledgers count as altered, each with its own alter number.
            cap.opening -= e.amount;
            cap.alter = ++last_alter_;
            return;
        }
        case EditKind::rename_ledger: {
            Ledger& l = ledger(e.master);
            if (e.name.empty()) refuse("a ledger's new name cannot be empty");
            // The ledger itself is among those compared, so renaming it to its present name is
            // refused too.
            for (const auto& other : masters_.ledgers) {
                if (other.name == e.name) refuse("a ledger named '" + e.name + "' exists already");
            }
            // Voucher lines hold ledger indexes, not names, so no voucher has to be rewritten.
            l.name = e.name;
            l.alter = ++last_alter_;
            return;
        }
        case EditKind::stock_opening: {
            if (e.master < 0 || static_cast<std::size_t>(e.master) >= masters_.items.size()) {
                refuse("no stock item number " + std::to_string(e.master));
            }
            StockItem& item = masters_.items[static_cast<std::size_t>(e.master)];
            // The edit works on the first opening batch, so an item without one gets an empty
            // batch to start from.
            if (item.opening_batches.empty()) {
                item.opening_batches.push_back(
                    {0, item.batch_names.empty() ? std::string("Primary Batch") : item.batch_names.front(), 0, 0});
            }
            OpeningBatch& batch = item.opening_batches.front();
            // The limit is the first batch's quantity, not the item's total: with batches of 5000
            // and 3000, taking away 6000 is refused.
            if (batch.qty + e.amount < 0) refuse("the opening quantity of " + item.name + " would fall below zero");
            // Kept because the two ledgers below move by the difference in value, not by the new
            // value.
            Money before = item.opening_value;
            batch.qty += e.amount;
            // The batch is valued afresh from its full new quantity at the item's cost; the other
            // batches keep their values and are summed with it below.
            batch.value = line_value(batch.qty, item.cost);
            item.opening += e.amount;
            item.opening_value = 0;
            for (const auto& b : item.opening_batches) item.opening_value += b.value;
            item.alter = ++last_alter_;
            // The stock ledger opens at the stock's value; the capital account balances it.
            Ledger& stock = ledger(masters_.find_ledger(Role::stock));
            // If the opening value goes from 50000 to 70000, the stock ledger gains 20000 and
            // capital loses 20000.
            stock.opening += item.opening_value - before;
            stock.alter = ++last_alter_;
            Ledger& cap = ledger(masters_.find_ledger(Role::capital));
            cap.opening -= item.opening_value - before;
            cap.alter = ++last_alter_;
            return;
        }
    }
}

// ---------------------------------------------------------------------------

namespace {

// Splits at colons into at most at_most fields, the last of which keeps any further colons:
// "rename:Cash:Petty: HQ" with 3 gives "rename", "Cash" and "Petty: HQ". An empty spec gives one
// empty field, so f[0] exists in any case. The views point into spec and must not outlive it.
std::vector<std::string_view> fields(std::string_view spec, std::size_t at_most) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < at_most) {
        auto colon = spec.find(':');
        if (colon == std::string_view::npos) break;
        out.push_back(spec.substr(0, colon));
        spec.remove_prefix(colon + 1);
    }
    out.push_back(spec);
    return out;
}

long long whole(std::string_view text, std::string_view what) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end is checked as well, which
    // refuses "12x". Empty text and numbers too large for long long fail through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) refuse(std::string(what) + " needs a whole number, not '" + std::string(text) + "'");
    return v;
}

// Checks only that the text is a date; whether it lies inside the books is left to apply.
Date day_of(std::string_view text) {
    std::optional<Date> d = parse_tally_date(text);
    if (!d) refuse("not a date YYYYMMDD: '" + std::string(text) + "'");
    return *d;
}

// Hundredths (money) or thousandths (quantities) of a decimal text.
std::int64_t units_of(std::string_view text, int places, std::string_view what) {
    std::optional<Decimal> d = Decimal::parse(text);
    // Extra places are refused, not rounded away. With 2 places "12.5" becomes 1250 and "12.345"
    // is an error; with 3 places "1.5" becomes 1500.
    if (!d || d->scale() > places) refuse(std::string(what) + " needs a number with at most " + std::to_string(places) + " places, not '" + std::string(text) + "'");
    return static_cast<std::int64_t>(d->with_scale(places).units());
}

}  // namespace

std::vector<Edit> parse_edits(std::string_view spec, const Snapshot& now) {
    auto f = fields(spec, 4);
    std::string_view kind = f[0];
    // The count includes the kind itself, hence n - 1 in the message.
    auto need = [&](std::size_t n) {
        if (f.size() != n) refuse("edit '" + std::string(spec) + "': " + std::string(kind) + " takes " + std::to_string(n - 1) + " values");
    };
    // The K-th voucher of a day, from 1, as Tally lists them.
    auto nth = [&](std::string_view day, std::string_view k) {
        Date d = day_of(day);
        long long n = whole(k, "the voucher's number in its day");
        // The position is turned into a master id at once, counted in `now`. Specs parsed against
        // the same snapshot therefore do not see each other's deletions or moves.
        auto vouchers = now.vouchers_on(d);
        if (n < 1 || n > static_cast<long long>(vouchers.size())) {
            refuse("edit '" + std::string(spec) + "': " + d.iso() + " has " + std::to_string(vouchers.size()) + " vouchers");
        }
        return vouchers[static_cast<std::size_t>(n - 1)].id;
    };
    Edit e;
    if (kind == "alter") {
        need(4);
        e.kind = EditKind::alter_amount;
        e.voucher = nth(f[1], f[2]);
        e.percent = static_cast<int>(whole(f[3], "alter's percentage"));
    } else if (kind == "move") {
        need(4);
        e.kind = EditKind::move;
        e.voucher = nth(f[1], f[2]);
        e.date = day_of(f[3]);
    } else if (kind == "delete" || kind == "cancel" || kind == "optional" || kind == "ledger") {
        need(3);
        e.kind = kind == "delete" ? EditKind::remove
                 : kind == "cancel" ? EditKind::cancel
                 : kind == "optional" ? EditKind::make_optional
                                      : EditKind::alter_ledger;
        e.voucher = nth(f[1], f[2]);
    } else if (kind == "add") {
        need(2);
        e.kind = EditKind::add;
        e.date = day_of(f[1]);
    } else if (kind == "opening" || kind == "rename" || kind == "stock-opening") {
        // kind is a view into spec, not into f, so it stays valid when f is replaced. Only the
        // last field may hold colons, so the name being looked up cannot contain one.
        f = fields(spec, 3);  // a new name may hold colons
        need(3);
        if (kind == "stock-opening") {
            e.kind = EditKind::stock_opening;
            e.master = item_named(now.masters(), f[1]);
            e.amount = units_of(f[2], 3, "stock-opening");
        } else {
            e.master = ledger_named(now.masters(), f[1]);
            if (kind == "opening") {
                e.kind = EditKind::ledger_opening;
                e.amount = units_of(f[2], 2, "opening");
            } else {
                e.kind = EditKind::rename_ledger;
                e.name = std::string(f[2]);
            }
        }
    } else if (kind == "random") {
        if (f.size() < 2 || f.size() > 3) refuse("edit '" + std::string(spec) + "': random takes a count and a seed");
        long long n = whole(f[1], "random's count");
        // Without a seed, 1 is used, so "random:20" gives the same batch as "random:20:1".
        long long seed = f.size() == 3 ? whole(f[2], "random's seed") : 1;
        if (n < 0 || seed < 0) refuse("edit '" + std::string(spec) + "': random needs numbers from 0");
        return random_edits(now, static_cast<std::uint64_t>(seed), static_cast<int>(n), now.company().books_from(),
                            now.last_voucher_date());
    } else {
        refuse("unknown edit '" + std::string(kind) + "' (alter, move, delete, add, cancel, optional, ledger, opening, "
               "rename, stock-opening, random)");
    }
    return {e};
}

// The same snapshot, seed, count and dates give the same batch. Each edit is drawn from `now`, not
// from the result of the edits before it, and the batch may come out shorter than count.
std::vector<Edit> random_edits(const Snapshot& now, std::uint64_t seed, int count, Date from, Date to) {
    std::vector<Edit> out;
    if (count <= 0 || to < from) return out;
    Rng rng(mix(seed, 0xed175));
    const Company& c = now.company();
    const Masters& m = now.masters();
    std::set<std::uint32_t> gone;  // deleted by an earlier edit of this batch
    const std::int64_t span = to.days() - from.days();
    // Draws a day first and then one of its vouchers, so days with vouchers are equally likely
    // however busy they are. After 60 draws without a voucher it gives up, which keeps it from
    // looping forever over empty days.
    auto any_voucher = [&]() -> std::optional<Voucher> {
        for (int tries = 0; tries < 60; ++tries) {
            Date d = from.plus_days(rng.range(0, span));
            auto day = now.vouchers_on(d);
            // A deleted voucher is still in `now`; picking it again would make apply refuse the
            // later edit.
            std::erase_if(day, [&](const Voucher& v) { return gone.count(v.id) > 0; });
            if (!day.empty()) return day[static_cast<std::size_t>(rng.next() % day.size())];
        }
        return std::nullopt;
    };
    // Keeps drawn dates inside the books, since apply refuses any other.
    auto clamp = [&](Date d) { return std::clamp(d, c.books_from(), c.ending_at()); };
    std::vector<int> plain_ledgers;  // not bill-wise, not the capital account
    for (std::size_t i = 0; i < m.ledgers.size(); ++i) {
        const Ledger& l = m.ledgers[i];
        if (!l.bill_wise && (l.role == Role::bank || l.role == Role::cash || l.role == Role::other)) plain_ledgers.push_back(static_cast<int>(i));
    }
    int renamed = 0;
    while (static_cast<int>(out.size()) < count) {
        // Of 100 draws, on average 28 alter an amount, 10 a ledger, 17 move, 13 delete, 9 add, 4
        // cancel, 4 make optional, 6 change an opening, 3 rename and 6 change opening stock.
        // Without plain ledgers, the draws from 85 up all go to stock.
        int r = static_cast<int>(rng.next() % 100);
        Edit e;
        if (r < 85) {
            std::optional<Voucher> v = any_voucher();
            if (!v) break;  // no voucher left to edit in these days
            e.voucher = v->id;
            if (r < 28) {
                e.kind = EditKind::alter_amount;
                e.percent = rng.irange(50, 150);
            } else if (r < 38) {
                e.kind = EditKind::alter_ledger;
            } else if (r < 55) {
                // Across a chunk or month border as often as not.
                e.kind = EditKind::move;
                e.date = clamp(v->date.plus_days(rng.range(-40, 40)));
            } else if (r < 68) {
                e.kind = EditKind::remove;
                gone.insert(v->id);
            } else if (r < 77) {
                e.kind = EditKind::add;
                e.date = clamp(v->date.plus_days(rng.range(-3, 3)));
                // The drawn voucher only lends its date; clearing the id lets apply look for a
                // model near the new date.
                e.voucher = 0;
            } else if (r < 81) {
                e.kind = EditKind::cancel;
            } else {
                e.kind = EditKind::make_optional;
            }
        } else if (r < 91 && !plain_ledgers.empty()) {
            e.kind = EditKind::ledger_opening;
            e.master = rng.pick(plain_ledgers);
            // Whole units times 100 plus the hundredths: -3 and 25 give -275.
            e.amount = rng.range(-50000, 50000) * 100 + rng.range(0, 99);
        } else if (r < 94 && !plain_ledgers.empty()) {
            e.kind = EditKind::rename_ledger;
            e.master = rng.pick(plain_ledgers);
            // The counter keeps names apart within a batch: with seed 7, "Cash" becomes "Cash
            // (7.1)", and a second rename of it "Cash (7.2)", since both start from its name in
            // `now`.
            e.name = m.ledgers[static_cast<std::size_t>(e.master)].name + " (" + std::to_string(seed % 1000) + "." +
                     std::to_string(++renamed) + ")";
        } else if (!m.items.empty()) {
            e.kind = EditKind::stock_opening;
            e.master = static_cast<int>(rng.next() % m.items.size());
            // Always an increase, so it cannot hit the refusal of quantities below zero.
            e.amount = rng.range(1, 40) * 1000;  // whole units suit every unit of the books
        } else {
            // Nothing fits this draw, so it is dropped without counting and the loop draws again.
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace orvane::sim
