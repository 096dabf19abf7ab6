/*
 * Rebuilds balances from exported vouchers and compares them with the closing figures Tally
 * supplies. Voucher chunks, carried-over sums and month ends are first added in any order and pile
 * up as movements per ledger, per item and per item and month. The report then adds those
 * movements to the opening figures of the master rows, so it must come after everything has been
 * added. It changes none of the collected state. Differences become text lines and a verdict, with
 * the detail lines capped while the counts stay complete.
 */
#include "orvane/checks/checks.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "orvane/text/quote.h"

namespace orvane {

// Both limits are inclusive: the comparisons use "greater than", so a difference of exactly the
// limit still passes.
const Decimal Checks::TOLERANCE = Decimal::from_units(1, 2);
const Decimal Checks::STOCK_VALUE_TOLERANCE = Decimal::from_int(1);

namespace {

// A column of one catalogue table, looked up once by name.
struct Col {
    // Position of the column in a row of its table. The accessors must match the type the cell
    // holds, since std::get throws on another one.
    std::size_t at;
    Col(std::string_view table_name, std::string_view column) : at(table(table_name).index(column)) {}
    const std::string& text(const Row& row) const { return std::get<std::string>(row[at]); }
    const Decimal& decimal(const Row& row) const { return std::get<Decimal>(row[at]); }
    Date date(const Row& row) const { return std::get<Date>(row[at]); }
};

struct VoucherCols {
    Col company{"vouchers", "company"}, guid{"vouchers", "guid"}, date{"vouchers", "date"},
        voucher_type{"vouchers", "voucher_type"}, voucher_number{"vouchers", "voucher_number"};
};
struct LedgerLineCols {
    Col company{"voucher_ledger_entries", "company"}, voucher_guid{"voucher_ledger_entries", "voucher_guid"},
        ledger{"voucher_ledger_entries", "ledger"}, amount{"voucher_ledger_entries", "amount"};
};
struct ItemLineCols {
    Col company{"voucher_inventory_entries", "company"}, date{"voucher_inventory_entries", "date"},
        stock_item{"voucher_inventory_entries", "stock_item"}, quantity{"voucher_inventory_entries", "quantity"};
};
struct ClosingCols {
    Col stock_item{"stock_item_monthly_closing", "stock_item"},
        closing_quantity{"stock_item_monthly_closing", "closing_quantity"},
        closing_value{"stock_item_monthly_closing", "closing_value"};
};
struct LedgerCols {
    Col company{"ledgers", "company"}, name{"ledgers", "name"}, parent{"ledgers", "parent"},
        primary_group{"ledgers", "primary_group"}, opening_balance{"ledgers", "opening_balance"},
        closing_balance{"ledgers", "closing_balance"};
};
struct ItemCols {
    Col company{"stock_items", "company"}, name{"stock_items", "name"},
        opening_quantity{"stock_items", "opening_quantity"}, closing_quantity{"stock_items", "closing_quantity"};
};

// Function-local statics put the catalogue lookups off until the first use, so they do not depend
// on the order in which globals are initialised, and each name is looked up once instead of per
// row.
const VoucherCols& voucher_cols() { static const VoucherCols c; return c; }
const LedgerLineCols& ledger_line_cols() { static const LedgerLineCols c; return c; }
const ItemLineCols& item_line_cols() { static const ItemLineCols c; return c; }
const ClosingCols& closing_cols() { static const ClosingCols c; return c; }
const LedgerCols& ledger_cols() { static const LedgerCols c; return c; }
const ItemCols& item_cols() { static const ItemCols c; return c; }

// Changes only the ASCII letters, whatever the locale, so the bytes of a UTF-8 name outside ASCII
// stay intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// The primary group is tested too, so that a ledger in a subgroup below Stock-in-Hand also counts.
bool is_stock_ledger(const Row& ledger) {
    const LedgerCols& c = ledger_cols();
    return lower_ascii(c.parent.text(ledger)) == "stock-in-hand" ||
           lower_ascii(c.primary_group.text(ledger)) == "stock-in-hand";
}

// A master without any voucher line has no entry in the movement maps; its movement is zero, not
// an error.
template <typename Map>
Decimal value_or_zero(const Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    return it == map.end() ? Decimal() : it->second;
}

// A differing master: its row index, what the exported rows give, and Tally's figure.
struct Difference {
    std::size_t row;
    Decimal expected;
    Decimal tally;
};

// Largest difference first; equal ones keep their order.
void sort_by_size(std::vector<Difference>& diffs) {
    std::stable_sort(diffs.begin(), diffs.end(), [](const Difference& a, const Difference& b) {
        return (a.expected - a.tally).abs() > (b.expected - b.tally).abs();
    });
}

}  // namespace

// The ledger lines must be summed before the voucher loop, which looks each voucher's sum up by
// guid. Lines of 100.00 and -100.00 cancel out, while 100.00 and -99.50 leave 0.50, which is
// recorded as the voucher's difference.
void Checks::add_vouchers(const Rows& vouchers, const Rows& ledger_entries, const Rows& inventory_entries) {
    // The per-voucher sums live for this call only: every ledger line of a voucher arrives
    // with it, and keeping them longer would make memory grow with the vouchers.
    std::unordered_map<std::string, Decimal> per_voucher;
    const LedgerLineCols& l = ledger_line_cols();
    for (const Row& row : ledger_entries) {
        const Decimal& amount = l.amount.decimal(row);
        per_voucher[l.voucher_guid.text(row)] += amount;
        ledger_movement_[{l.company.text(row), l.ledger.text(row)}] += amount;
    }
    const ItemLineCols& i = item_line_cols();
    for (const Row& row : inventory_entries) {
        const Decimal& quantity = i.quantity.decimal(row);
        Key key{i.company.text(row), i.stock_item.text(row)};
        item_movement_[key] += quantity;
        Date date = i.date.date(row);
        // Each date is moved to the first of its month, so 2024-03-17 is added under 2024-03-01.
        // The month-end check compares against the same form of key.
        item_month_movement_[key][Date{date.year, date.month, 1}] += quantity;
    }
    const VoucherCols& v = voucher_cols();
    for (const Row& row : vouchers) {
        ++vouchers_;
        auto it = per_voucher.find(v.guid.text(row));
        if (it == per_voucher.end()) continue;  // no ledger line: balanced
        if (it->second.abs() > TOLERANCE) {
            unbalanced_.push_back({v.date.date(row), v.voucher_type.text(row), v.voucher_number.text(row), it->second});
        }
    }
}

void Checks::add_stock_closing(const std::string& company, Date as_of, std::map<std::string, Decimal> closing,
                               Decimal value) {
    stock_closing_.push_back({company, as_of, std::move(closing), value});
}

// Adds to the same maps as add_vouchers, so a company may be made up of both carried-over sums and
// freshly read rows. The month in the item key has to be its first day, or the movement would land
// beside the one from the voucher rows.
void Checks::add_sums(const std::string& company, const RowSums& sums) {
    for (const auto& [ledger, amount] : sums.ledger_amounts) ledger_movement_[{company, ledger}] += amount;
    for (const auto& [key, quantity] : sums.item_month_quantities) {
        Key item{company, key.first};
        item_movement_[item] += quantity;
        item_month_movement_[item][key.second] += quantity;
    }
    vouchers_ += sums.vouchers;
    for (const auto& u : sums.unbalanced) {
        // The tolerance is applied here again, so the sums may list small differences that do not
        // count as unbalanced.
        if (u.difference.abs() > TOLERANCE) unbalanced_.push_back({u.date, u.voucher_type, u.voucher_number, u.difference});
    }
}

// Reduces the rows to one quantity per item and one total value. Without rows the month end is
// still stored, and the items are then compared with a closing quantity of zero.
void Checks::add_stock_closing(const std::string& company, Date as_of, const Rows& rows) {
    MonthEnd month_end{company, as_of, {}, Decimal()};
    const ClosingCols& c = closing_cols();
    for (const Row& row : rows) {
        month_end.closing[c.stock_item.text(row)] = c.closing_quantity.decimal(row);
        month_end.value += c.closing_value.decimal(row);
    }
    stock_closing_.push_back(std::move(month_end));
}

// `differing` holds indexes into `ledgers`, so both must come from the same call to report. It is
// changed only when a month end matches; otherwise the stock ledgers stay in it as ordinary
// differences.
std::optional<std::string> Checks::stock_ledgers_at_stock_value(const Rows& ledgers,
                                                                std::vector<std::size_t>& differing) const {
    bool stock_ledger_differs =
        std::any_of(differing.begin(), differing.end(), [&](std::size_t i) { return is_stock_ledger(ledgers[i]); });
    if (!stock_ledger_differs || stock_closing_.empty()) return std::nullopt;

    const LedgerCols& c = ledger_cols();
    Decimal total;
    std::string names;
    // Sums all stock ledgers, not only the differing ones, because a month end's valuation is one
    // figure for the whole stock.
    for (const Row& row : ledgers) {
        if (!is_stock_ledger(row)) continue;
        total += c.closing_balance.decimal(row);
        if (!names.empty()) names += ", ";
        names += shown_value(c.name.text(row));
    }

    // Latest month end first; month ends of the same date in the order added.
    std::vector<const MonthEnd*> order;
    for (const MonthEnd& m : stock_closing_) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const MonthEnd* a, const MonthEnd* b) { return a->as_of > b->as_of; });
    // The first match wins, which is the latest one. A total of 5000.00 matches a valuation of
    // 4999.40, as 0.60 is within the limit of 1. The signs must agree as well, since the plain
    // values are subtracted.
    for (const MonthEnd* m : order) {
        if ((m->value - total).abs() > STOCK_VALUE_TOLERANCE) continue;
        std::erase_if(differing, [&](std::size_t i) { return is_stock_ledger(ledgers[i]); });
        return "Stock-in-Hand ledgers (" + names + "): Tally closing " + total.to_string() +
               " = stock valuation at " + m->as_of.iso() + " " + m->value.to_string() +
               " (stock kept outside the accounts: balance set from the stock, not from vouchers)";
    }
    return std::nullopt;
}

// Returns every difference, uncapped, because the report needs the full count.
std::vector<std::string> Checks::monthly_stock_diffs(const Rows& stock_items) const {
    const ItemCols& c = item_cols();
    std::map<Key, Decimal> opening;  // a later row of the same name replaces an earlier one
    for (const Row& row : stock_items) opening[{c.company.text(row), c.name.text(row)}] = c.opening_quantity.decimal(row);

    std::vector<std::string> diffs;
    for (const MonthEnd& m : stock_closing_) {
        Date month{m.as_of.year, m.as_of.month, 1};
        // std::string orders by unsigned bytes, which for UTF-8 is code point order.
        std::set<std::string> items;
        // The keys sort by company before name, so one company's entries lie next to each other
        // and the loop can stop at the first other company. The three sources are united because
        // an item may occur in just one of them; wherever it is absent it counts as zero.
        for (auto it = opening.lower_bound({m.company, std::string()}); it != opening.end() && it->first.first == m.company; ++it)
            items.insert(it->first.second);
        for (auto it = item_month_movement_.lower_bound({m.company, std::string()});
             it != item_month_movement_.end() && it->first.first == m.company; ++it)
            items.insert(it->first.second);
        for (const auto& [item, quantity] : m.closing) items.insert(item);

        for (const std::string& item : items) {
            Key key{m.company, item};
            Decimal expected = value_or_zero(opening, key);
            if (auto it = item_month_movement_.find(key); it != item_month_movement_.end()) {
                // Adds whole months up to and including that of the month end. With an opening of
                // 100 and movements of +20 in February, -5 in March and +40 in April, the March
                // month end expects 115. The map is ordered by month, so the first later month
                // ends the loop.
                for (const auto& [first_day, movement] : it->second) {
                    if (first_day > month) break;
                    expected += movement;
                }
            }
            Decimal tally = value_or_zero(m.closing, item);
            if ((expected - tally).abs() > TOLERANCE) {
                diffs.push_back("  " + m.as_of.iso() + " " + shown_value(item) + ": Tally " + tally.to_string() +
                                ", opening + vouchers " + expected.to_string());
            }
        }
    }
    return diffs;
}

// The lines come out in a fixed order: vouchers, ledgers, stock items, month ends. Each count
// precedes its details, and 25 differences give a count of 25 but only SHOWN detail lines.
CheckReport Checks::report(const Rows& ledgers, const Rows& stock_items, bool from_books_start) const {
    CheckReport out;
    auto& lines = out.lines;

    lines.push_back("vouchers: " + std::to_string(vouchers_) + ", unbalanced: " + std::to_string(unbalanced_.size()));
    for (std::size_t i = 0; i < unbalanced_.size() && i < SHOWN; ++i) {
        const Unbalanced& u = unbalanced_[i];
        lines.push_back("  unbalanced " + u.date.iso() + " " + shown_value(u.voucher_type) + " " +
                        shown_value(u.voucher_number) + ": " +
                        u.difference.to_string());
    }
    out.passed = unbalanced_.empty();
    // Opening plus movement can equal the closing balance only if the vouchers since the opening
    // were all read. For a later start the verdict rests on the voucher balance alone.
    if (!from_books_start) {
        lines.push_back(
            "ledger and stock balance checks skipped: the export does not start at the books' first date");
        return out;
    }

    // Ledgers.
    const LedgerCols& lc = ledger_cols();
    std::vector<std::size_t> differing;
    // Indexed like `ledgers`, so that the differing rows can be reported later without computing
    // the sums again. The entries of skipped ledgers stay at their default and are not read.
    std::vector<Decimal> expected_of(ledgers.size());
    for (std::size_t i = 0; i < ledgers.size(); ++i) {
        const Row& row = ledgers[i];
        if (lc.parent.text(row) == "Primary") {
            // Tally's profit and loss account: its closing balance is a computed profit.
            lines.push_back(shown_value(lc.name.text(row)) + ": Tally closing " + lc.closing_balance.decimal(row).to_string() +
                            " (computed profit, not checked)");
            // Skipped ledgers cannot fail the check, yet they are part of the ledger count printed
            // below.
            continue;
        }
        expected_of[i] =
            lc.opening_balance.decimal(row) + value_or_zero(ledger_movement_, {lc.company.text(row), lc.name.text(row)});
        if ((expected_of[i] - lc.closing_balance.decimal(row)).abs() > TOLERANCE) differing.push_back(i);
    }
    // Must run before the count and the detail lines, because it may take stock ledgers out of
    // `differing`; they then no longer count against the verdict either.
    if (auto line = stock_ledgers_at_stock_value(ledgers, differing)) lines.push_back(*line);
    lines.push_back("ledgers: " + std::to_string(ledgers.size()) +
                    ", closing balance differs from opening + vouchers: " + std::to_string(differing.size()));
    std::vector<Difference> ledger_diffs;
    for (std::size_t i : differing) ledger_diffs.push_back({i, expected_of[i], lc.closing_balance.decimal(ledgers[i])});
    sort_by_size(ledger_diffs);
    for (std::size_t k = 0; k < ledger_diffs.size() && k < SHOWN; ++k) {
        const Row& row = ledgers[ledger_diffs[k].row];
        lines.push_back("  " + shown_value(lc.name.text(row)) + " (" + shown_value(lc.parent.text(row)) + "): Tally closing " +
                        ledger_diffs[k].tally.to_string() + ", opening + vouchers " +
                        ledger_diffs[k].expected.to_string());
    }

    // Stock items.
    const ItemCols& ic = item_cols();
    std::vector<Difference> item_diffs;
    for (std::size_t i = 0; i < stock_items.size(); ++i) {
        const Row& row = stock_items[i];
        // Quantities only: an item's value is not compared here.
        Decimal expected = ic.opening_quantity.decimal(row) +
                           value_or_zero(item_movement_, {ic.company.text(row), ic.name.text(row)});
        const Decimal& tally = ic.closing_quantity.decimal(row);
        if ((expected - tally).abs() > TOLERANCE) item_diffs.push_back({i, expected, tally});
    }
    lines.push_back("stock items: " + std::to_string(stock_items.size()) +
                    ", closing quantity differs from opening + vouchers: " + std::to_string(item_diffs.size()));
    sort_by_size(item_diffs);
    for (std::size_t k = 0; k < item_diffs.size() && k < SHOWN; ++k) {
        lines.push_back("  " + shown_value(ic.name.text(stock_items[item_diffs[k].row])) + ": Tally closing " +
                        item_diffs[k].tally.to_string() + ", opening + vouchers " + item_diffs[k].expected.to_string());
    }

    // Month ends.
    std::vector<std::string> month_diffs = monthly_stock_diffs(stock_items);
    lines.push_back("monthly closing stock: " + std::to_string(stock_closing_.size()) +
                    " month ends, item quantities differing from opening + vouchers: " +
                    std::to_string(month_diffs.size()));
    for (std::size_t k = 0; k < month_diffs.size() && k < SHOWN; ++k) lines.push_back(month_diffs[k]);

    // Uses the full lists, so differences beyond the shown lines fail the verdict as well.
    out.passed = out.passed && differing.empty() && item_diffs.empty() && month_diffs.empty();
    return out;
}

}  // namespace orvane
