/*
 * Builds the vouchers of one day from a random stream seeded by the company seed and the day's
 * index. The calendar supplies the kinds, the first id and the first numbers; the masters supply
 * the ledgers and items that get picked. For each voucher a switch on its kind draws parties and
 * amounts, the lambdas above the loop fill item, batch, tax and cost lines, and a last step may
 * mark it optional or cancelled. Ledger lines are signed with debit positive and sum to zero
 * within a voucher. Since all the draws come from one stream, adding, dropping or reordering one
 * changes everything later in that day.
 */
#include "tally_sim/vouchers.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "tally_sim/names.h"
#include "tally_sim/random.h"

namespace orvane::sim {

namespace {

// Running totals of one voucher's goods value and taxes in paise, kept as positive magnitudes. The
// sign is applied only when ledger lines are written, so the same totals serve sales, purchases
// and returns.
struct Trade {
    Money net = 0, cgst = 0, sgst = 0, igst = 0;
    Money total() const { return net + cgst + sgst + igst; }
};

}  // namespace

std::vector<Voucher> vouchers_on(Date day, const Masters& masters, const Calendar& calendar, std::uint64_t seed) {
    std::vector<Voucher> out;
    std::vector<Kind> kinds = calendar.day_kinds(day);
    // Leaves before the plan is looked up, so a day without vouchers needs none.
    if (kinds.empty()) return out;
    const Calendar::DayPlan& plan = calendar.plan(day);
    // The day's index goes into the seed, so a day can be generated without generating the days
    // before it.
    Rng rng(mix(seed, 0xb00c0000 + static_cast<std::uint64_t>(calendar.day_index(day))));
    // Counts the vouchers of each kind so far today, to number each kind separately.
    std::array<std::uint32_t, KIND_COUNT> seen{};
    // Sized once up front; the loop holds a reference into this vector, which must not grow while
    // it runs.
    out.resize(kinds.size());

    const std::vector<Ledger>& ledgers = masters.ledgers;
    const std::vector<StockItem>& items = masters.items;
    const std::vector<int>& customers = masters.customers;
    const std::vector<int>& suppliers = masters.suppliers;
    const std::vector<int>& expenses = masters.expenses;
    const std::vector<int>& banks = masters.banks;
    const std::vector<int>& finished = masters.finished;
    const std::vector<int>& raw = masters.raw;
    auto find_ledger = [&](Role role) { return masters.find_ledger(role); };

    const int cash = find_ledger(Role::cash);
    const int sales_local = find_ledger(Role::sales_local), sales_inter = find_ledger(Role::sales_inter);
    const int purchase_local = find_ledger(Role::purchase_local), purchase_inter = find_ledger(Role::purchase_inter);
    const int cgst_out = find_ledger(Role::cgst_out), sgst_out = find_ledger(Role::sgst_out), igst_out = find_ledger(Role::igst_out);
    const int cgst_in = find_ledger(Role::cgst_in), sgst_in = find_ledger(Role::sgst_in), igst_in = find_ledger(Role::igst_in);
    const int salary = find_ledger(Role::salary), wages = find_ledger(Role::wages);
    const int payable = find_ledger(Role::salary_payable), interest = find_ledger(Role::income);
    const int godown_count = static_cast<int>(masters.godowns.size());

    // Quantities are in thousandths of a unit. The draw respects the unit's decimals: three allow
    // any thousandth, two give multiples of 10, and otherwise only whole units come out, so 7
    // pieces is 7000. `scale` enlarges the lot.
    auto quantity = [&](int item, int scale) -> Qty {
        int decimals = masters.units[static_cast<std::size_t>(items[static_cast<std::size_t>(item)].unit)].decimals;
        if (decimals == 3) return rng.range(500, 50000) * scale;
        if (decimals == 2) return rng.range(100, 5000) * 10 * scale;
        return rng.range(1, 20) * 1000 * scale;
    };
    // Spreads a line over one or two batches in a single godown. It copies and divides line.qty
    // and line.amount, so both must be final, sign included, before the call.
    auto batches_for = [&](ItemLine& line) {
        const StockItem& item = items[static_cast<std::size_t>(line.item)];
        int godown = rng.irange(0, godown_count - 1);
        int nb = static_cast<int>(item.batch_names.size());
        // At least two units are needed for each half to get a whole one, and two batch names for
        // the halves to differ. The random draw happens only when both hold.
        bool split = nb > 1 && line.qty >= 2000 && rng.chance(250);
        if (!split) {
            line.batches.push_back({godown, -1, nb ? rng.irange(0, nb - 1) : -1, line.qty, line.amount});
            return;
        }
        // The first part is rounded down to whole units and the second takes the rest, so both
        // sums stay exact. A quantity of 5000 with amount -1001 splits into 2000 with -400 and
        // 3000 with -601.
        Qty first = line.qty / 2000 * 1000;
        Money first_amount = line.amount * first / line.qty;
        line.batches.push_back({godown, -1, 0, first, first_amount});
        line.batches.push_back({godown, -1, 1, line.qty - first, line.amount - first_amount});
    };
    // An interstate sale carries one integrated tax, a local one two equal halves. For 50000 paise
    // at 18 percent that is 9000 of igst, or 4500 each of cgst and sgst. The half is rounded once
    // and used twice, so the two cannot differ.
    auto tax = [&](Trade& t, Money value, int rate, bool interstate) {
        if (interstate) {
            t.igst += div_round(value * rate, 100);
        } else {
            Money half = div_round(value * rate, 200);
            t.cgst += half;
            t.sgst += half;
        }
    };
    // Inventory lines of an invoice-like voucher; fills the totals. Books without stock
    // items have an accounting invoice instead: its value goes straight to the ledgers.
    auto item_lines = [&](Voucher& v, bool inward, bool at_cost, bool interstate, int ledger, int scale,
                          const std::vector<int>& from, Trade& t) {
        if (from.empty()) {
            Money value = rng.range(500, 50000) * 100 * scale;
            t.net += value;
            tax(t, value, 18, interstate);
            return;
        }
        int n = rng.irange(1, std::min<int>(4, static_cast<int>(from.size())));
        std::size_t start = static_cast<std::size_t>(rng.next() % from.size());
        for (int i = 0; i < n; ++i) {
            ItemLine line;
            // Steps of 7 spread the picks over the list: with 10 items and start 8 they are 8, 5,
            // 2, 9. When the list length is a multiple of 7 the steps can return to an item
            // already used, and with exactly 7 items they all do. The duplicate check then drops
            // the repeat before anything is drawn for it, so a voucher may have fewer than n lines
            // but has at least one.
            line.item = from[(start + static_cast<std::size_t>(i) * 7) % from.size()];
            bool duplicate = false;
            for (const auto& other : v.items) duplicate = duplicate || other.item == line.item;
            if (duplicate) continue;
            const StockItem& item = items[static_cast<std::size_t>(line.item)];
            line.inward = inward;
            line.qty = quantity(line.item, scale);
            line.billed = line.qty;
            line.rate = at_cost ? item.cost : item.price;
            line.discount = (!at_cost && rng.chance(200)) ? (rng.chance(500) ? 5 : 10) : 0;
            Money value = line_value(line.qty, line.rate, line.discount);
            line.amount = inward ? value : -value;
            line.ledger = ledger;
            line.interstate = interstate;
            line.gst = true;
            // The total takes the unsigned value, while line.amount above is negative for goods
            // going out.
            t.net += value;
            tax(t, value, item.gst_rate, interstate);
            batches_for(line);
            v.items.push_back(std::move(line));
        }
    };
    // Divides a line's amount over one or two cost centres, 4 to 6 for employees and 0 to 3
    // otherwise. The last part takes whatever is left, so the parts add up exactly: 1001 gives 500
    // and 501. Each part draws its own centre, so both may land on the same one.
    auto costs = [&](LedgerLine& line, bool employees) {
        Money left = line.amount;
        int first = employees ? 4 : 0, count = employees ? 3 : 4;
        int parts = rng.irange(1, 2);
        for (int p = 0; p < parts; ++p) {
            Money part = p == parts - 1 ? left : left / 2;
            left -= part;
            line.costs.push_back({first + (p + rng.irange(0, count - 1)) % count, part});
        }
    };
    // Zero taxes get no line: an interstate trade ends up with one tax line, a local one with two,
    // and an order or goods note, whose taxes were cleared, with none. `output` selects the
    // sales-side ledgers over the purchase-side ones.
    auto tax_lines = [&](Voucher& v, const Trade& t, Money sign, bool output) {
        if (t.igst != 0) v.lines.push_back({output ? igst_out : igst_in, sign * t.igst, false, {}, {}});
        if (t.cgst != 0) v.lines.push_back({output ? cgst_out : cgst_in, sign * t.cgst, false, {}, {}});
        if (t.sgst != 0) v.lines.push_back({output ? sgst_out : sgst_in, sign * t.sgst, false, {}, {}});
    };
    // The bounds are in rupees and the result in paise; some draws add odd paise so that not every
    // amount is round.
    auto amount = [&](std::int64_t lo, std::int64_t hi) { return rng.range(lo, hi) * 100 + (rng.chance(300) ? rng.range(1, 99) : 0); };
    auto number_text = [&](const char* prefix, std::uint32_t n) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%u", prefix, n);
        return std::string(buf);
    };
    const std::string year = yymm(day);

    for (std::size_t k = 0; k < kinds.size(); ++k) {
        Voucher& v = out[k];
        // Ids follow the position in the day, so a voucher's id depends on the order of `kinds`.
        v.id = plan.first_id + static_cast<std::uint32_t>(k);
        v.date = day;
        v.kind = kinds[k];
        v.type = masters.kind_type[static_cast<std::size_t>(v.kind)];
        // The counter is raised before it is added, so the plan's figure is the last number used
        // before today: with 40 there, the first voucher of that kind gets 41.
        v.number = plan.first_number[static_cast<std::size_t>(v.kind)] + ++seen[static_cast<std::size_t>(v.kind)];
        Trade t;
        switch (v.kind) {
            case Kind::sales:
            case Kind::sales_retail:
            case Kind::delivery_note:
            case Kind::sales_order: {
                bool retail = v.kind == Kind::sales_retail;
                // Retail sales may go to the cash ledger instead of a customer. The cash ledger
                // then acts as the party in all that follows, including the interstate choice.
                v.party = retail && rng.chance(600) ? cash : rng.pick(customers);
                const Ledger& party = ledgers[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int sales = inter ? sales_inter : sales_local;
                item_lines(v, false, false, inter, sales, 1, finished, t);
                bool with_tax = v.kind == Kind::sales || retail;
                // Orders and delivery notes carry goods value without tax. The taxes must be
                // cleared before t.total() is taken below, or the party line would exceed the
                // lines that balance it.
                if (!with_tax) t.cgst = t.sgst = t.igst = 0;
                LedgerLine p{v.party, t.total(), true, {}, {}};
                const char* prefix = v.kind == Kind::delivery_note ? "DN/" : (v.kind == Kind::sales_order ? "SO/" : (retail ? "R-" : "SI/"));
                std::string num = v.kind == Kind::sales ? "SI/" + year + "/" + std::to_string(v.number) : number_text(prefix, v.number);
                // The new bill is named after the invoice itself, and only for parties whose
                // balances are kept bill by bill.
                if (party.bill_wise && with_tax) p.bills.push_back({num, "New Ref", p.amount});
                v.lines.push_back(std::move(p));
                // Credits the net value against the party's debit. With net 100000 and 9000 of
                // each local tax, the party gets 118000 and the other lines -100000, -9000 and
                // -9000.
                LedgerLine s{sales, -t.net, false, {}, {}};
                if (rng.chance(400)) costs(s, false);
                v.lines.push_back(std::move(s));
                tax_lines(v, t, -1, true);
                v.invoice = with_tax;
                v.reference = v.kind == Kind::delivery_note ? "SO/" + std::to_string(v.number) : "";
                v.salesman = party.salesman.empty() ? SALESMEN[0] : party.salesman;
                if (v.kind == Kind::delivery_note) v.vehicle = "KA-01-AB-" + std::to_string(rng.irange(1000, 9999));
                v.narration = "Being goods sold to " + party.name;
                // The line break makes a two-line narration. The index needs TRANSPORTERS to have
                // at least four entries.
                if (rng.chance(300)) v.narration += "\r\nDispatched through " + std::string(TRANSPORTERS[rng.next() % 4]);
                break;
            }
            case Kind::purchase:
            case Kind::receipt_note:
            case Kind::purchase_order: {
                v.party = rng.pick(suppliers);
                const Ledger& party = ledgers[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int purchase = inter ? purchase_inter : purchase_local;
                // Copied because two lists are joined: both raw materials and finished goods can
                // be bought. If both are empty, item_lines falls back to an accounting invoice.
                std::vector<int> from = raw;
                from.insert(from.end(), finished.begin(), finished.end());
                item_lines(v, true, true, inter, purchase, 3, from, t);
                if (v.kind != Kind::purchase) t.cgst = t.sgst = t.igst = 0;
                // Drawn before the party line because the bill and the narration below repeat this
                // reference.
                v.reference = "PB/" + std::to_string(rng.range(1000, 99999));
                // The mirror of a sale: the party is credited with the total, while the purchase
                // ledger and the input taxes are debited.
                LedgerLine p{v.party, -t.total(), true, {}, {}};
                if (v.kind == Kind::purchase) p.bills.push_back({v.reference, "New Ref", p.amount});
                v.lines.push_back(std::move(p));
                v.lines.push_back({purchase, t.net, false, {}, {}});
                tax_lines(v, t, 1, false);
                v.invoice = v.kind == Kind::purchase;
                v.narration = "Being goods purchased from " + party.name + " vide bill " + v.reference;
                break;
            }
            case Kind::credit_note:
            case Kind::debit_note: {
                bool credit = v.kind == Kind::credit_note;
                v.party = credit ? rng.pick(customers) : rng.pick(suppliers);
                const Ledger& party = ledgers[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int ledger = credit ? (inter ? sales_inter : sales_local) : (inter ? purchase_inter : purchase_local);
                // A credit note takes goods back in at selling price, a debit note sends them out
                // at cost. Returns to suppliers use raw materials, or finished goods when the
                // books have no raw ones.
                item_lines(v, credit, !credit, inter, ledger, 1, credit || raw.empty() ? finished : raw, t);
                Money sign = credit ? -1 : 1;  // the party's side
                LedgerLine p{v.party, sign * t.total(), true, {}, {}};
                // The bill number is drawn at random, not looked up, so it need not match an
                // invoice that was generated.
                p.bills.push_back({credit ? "SI/" + year + "/" + std::to_string(rng.irange(1, 50)) : "PB/" + std::to_string(rng.range(1000, 99999)),
                                   "Agst Ref", p.amount});
                v.lines.push_back(std::move(p));
                v.lines.push_back({ledger, -sign * t.net, false, {}, {}});
                // Tax takes the sign opposite to the party's, which reverses the original trade: a
                // credit note debits output tax, a debit note credits input tax.
                tax_lines(v, t, -sign, credit);
                v.invoice = true;
                v.narration = credit ? "Goods returned by " + party.name : "Goods returned to " + party.name;
                break;
            }
            case Kind::payment:
            case Kind::cash_payment: {
                // Cash payments always go to an expense; only bank payments can go to a supplier,
                // and those are drawn from a higher range.
                bool to_supplier = v.kind == Kind::payment && rng.chance(500);
                int from = v.kind == Kind::cash_payment ? cash : rng.pick(banks);
                Money a = to_supplier ? amount(50000, 1200000) : amount(500, 40000);
                if (to_supplier) {
                    v.party = rng.pick(suppliers);
                    LedgerLine p{v.party, a, true, {}, {}};
                    int form = rng.irange(0, 9);
                    const Ledger& party = ledgers[static_cast<std::size_t>(v.party)];
                    // Forms 0 to 4 settle the first bill on the supplier's ledger. A supplier with
                    // no bills drops into the next branch, so 0 to 7 then give a drawn bill
                    // number, while 8 and 9 stay on account.
                    if (form < 5 && !party.bills.empty()) {
                        p.bills.push_back({party.bills.front().name, "Agst Ref", a});
                    } else if (form < 8) {
                        p.bills.push_back({"PB/" + std::to_string(rng.range(1000, 99999)), "Agst Ref", a});
                    } else {
                        p.bills.push_back({"", "On Account", a});
                    }
                    v.lines.push_back(std::move(p));
                    v.narration = "Paid to " + party.name + " by cheque no. " + std::to_string(rng.range(100000, 999999)) +
                                  "\r\nDrawn on " + ledgers[static_cast<std::size_t>(from)].name;
                } else {
                    int expense = rng.pick(expenses);
                    LedgerLine e{expense, a, false, {}, {}};
                    if (rng.chance(600)) costs(e, false);
                    v.lines.push_back(std::move(e));
                    // The division drops the paise: 123456 reads as ₹1234, while the ledger line
                    // keeps the full amount.
                    v.narration = "Paid ₹" + std::to_string(a / 100) + " towards " + ledgers[static_cast<std::size_t>(expense)].name;
                }
                // An expense payment has set no party, so the paying cash or bank ledger stands in
                // for it.
                v.party = v.party < 0 ? from : v.party;
                v.lines.push_back({from, -a, false, {}, {}});
                v.post_dated = v.kind == Kind::payment && rng.chance(80);
                break;
            }
            case Kind::receipt: {
                bool cash_in = rng.chance(200);
                int to = cash_in ? cash : rng.pick(banks);
                Money a = amount(20000, 500000);
                // Some receipts are interest: two plain lines without a party line or bills, with
                // the receiving ledger as the voucher's party.
                if (rng.chance(80)) {
                    v.lines.push_back({to, a, false, {}, {}});
                    v.lines.push_back({interest, -a, false, {}, {}});
                    v.party = to;
                    v.narration = "Interest received";
                } else {
                    v.party = rng.pick(customers);
                    const Ledger& party = ledgers[static_cast<std::size_t>(v.party)];
                    v.lines.push_back({to, a, false, {}, {}});
                    LedgerLine p{v.party, -a, true, {}, {}};
                    int form = rng.irange(0, 9);
                    if (form < 5 && !party.bills.empty()) {
                        p.bills.push_back({party.bills.front().name, "Agst Ref", -a});
                    } else if (form < 7) {
                        // One receipt settles two bills. The second takes the remainder, so an odd
                        // amount still adds up: -1000001 gives -500000 and -500001. The number
                        // ranges do not overlap, so the two bills have different names.
                        Money first = -a / 2;
                        p.bills.push_back({"SI/" + year + "/" + std::to_string(rng.irange(1, 60)), "Agst Ref", first});
                        p.bills.push_back({"SI/" + year + "/" + std::to_string(rng.irange(61, 120)), "Agst Ref", -a - first});
                    } else if (form < 9) {
                        p.bills.push_back({"ADV/" + std::to_string(v.number), "Advance", -a});
                    } else {
                        p.bills.push_back({"", "On Account", -a});
                    }
                    v.lines.push_back(std::move(p));
                    v.narration = "Received from " + party.name;
                }
                break;
            }
            case Kind::contra: {
                int bank = rng.pick(banks);
                Money a = amount(5000, 100000);
                bool deposit = rng.chance(600);
                v.lines.push_back({deposit ? bank : cash, a, false, {}, {}});
                v.lines.push_back({deposit ? cash : bank, -a, false, {}, {}});
                // The party is the ledger being debited: the bank for a deposit, cash for a
                // withdrawal.
                v.party = deposit ? bank : cash;
                v.narration = deposit ? "Cash deposited into bank" : "Cash withdrawn from bank";
                break;
            }
            case Kind::journal:
            case Kind::memorandum: {
                int n = rng.irange(1, 2);
                Money total = 0;
                for (int i = 0; i < n; ++i) {
                    Money a = amount(200, 30000);
                    LedgerLine e{rng.pick(expenses), a, false, {}, {}};
                    if (rng.chance(300)) costs(e, false);
                    v.lines.push_back(std::move(e));
                    total += a;
                }
                int other = rng.chance(500) ? payable : rng.pick(suppliers);
                // One credit balances all the expense debits. It goes either to salary payable, as
                // a plain line, or to a supplier, as a party line with an on-account bill.
                v.lines.push_back({other, -total, other != payable, {}, {}});
                if (other != payable) v.lines.back().bills.push_back({"", "On Account", -total});
                v.narration = v.kind == Kind::memorandum ? "Provisional entry, to be confirmed" : "Being expenses booked";
                break;
            }
            case Kind::salary_journal: {
                Money s = amount(20000, 200000), w = amount(10000, 80000);
                LedgerLine sl{salary, s, false, {}, {}};
                // Must run before the line is moved into the voucher. Only the salary line is
                // split, and over the employee centres; wages stay whole.
                costs(sl, true);
                v.lines.push_back(std::move(sl));
                v.lines.push_back({wages, w, false, {}, {}});
                v.lines.push_back({payable, -(s + w), false, {}, {}});
                v.narration = "Salary and wages for the month\r\nas per attendance register";
                break;
            }
            case Kind::stock_journal: {
                // A transfer between godowns: the same quantity leaves one and enters another.
                int item = rng.pick(finished);
                const StockItem& it = items[static_cast<std::size_t>(item)];
                ItemLine out_line;
                out_line.item = item;
                out_line.qty = out_line.billed = quantity(item, 1);
                out_line.rate = it.cost;
                Money value = line_value(out_line.qty, it.cost);
                out_line.amount = -value;
                out_line.gst = false;
                int from = rng.irange(0, godown_count - 1);
                // Adding 1 to count - 1 steps, modulo the count, never lands back on `from`: with
                // three godowns and from = 2, the draws 0 and 1 give 0 and 1. With a single
                // godown, source and target are the same.
                int to = godown_count > 1 ? (from + 1 + rng.irange(0, godown_count - 2)) % godown_count : from;
                int nb = static_cast<int>(it.batch_names.size());
                int batch = nb ? rng.irange(0, nb - 1) : -1;
                out_line.batches.push_back({from, to, batch, out_line.qty, out_line.amount});
                // Copied before out_line is moved away, so item, quantity and rate match. Then
                // direction, sign and batches are replaced; only the outgoing batch names a
                // destination.
                ItemLine in_line = out_line;
                in_line.inward = true;
                in_line.amount = value;
                in_line.batches = {{to, -1, batch, in_line.qty, value}};
                v.items_out.push_back(std::move(out_line));
                v.items_in.push_back(std::move(in_line));
                v.narration = "Stock transferred from " + masters.godowns[static_cast<std::size_t>(from)].name + " to " +
                              masters.godowns[static_cast<std::size_t>(to)].name;
                break;
            }
            case Kind::manufacturing: {
                // Raw materials consumed, a finished item produced at their value.
                Money consumed = 0;
                int n = std::min<int>(2, static_cast<int>(raw.size()));
                for (int i = 0; i < n; ++i) {
                    ItemLine line;
                    // Each round draws a new start, so the second material can repeat the first;
                    // it is then skipped and the voucher has one input line. Without raw materials
                    // the loop does not run and the value consumed stays 0.
                    line.item = raw[(static_cast<std::size_t>(rng.next() % raw.size()) + static_cast<std::size_t>(i)) % raw.size()];
                    bool duplicate = false;
                    for (const auto& other : v.items_out) duplicate = duplicate || other.item == line.item;
                    if (duplicate) continue;
                    const StockItem& it = items[static_cast<std::size_t>(line.item)];
                    line.qty = line.billed = quantity(line.item, 1);
                    line.rate = it.cost;
                    Money value = line_value(line.qty, it.cost);
                    line.amount = -value;
                    line.gst = false;
                    consumed += value;
                    line.batches.push_back({0, -1, -1, line.qty, line.amount});
                    v.items_out.push_back(std::move(line));
                }
                ItemLine made;
                made.item = rng.pick(finished);
                made.inward = true;
                made.qty = made.billed = quantity(made.item, 1);
                // Spreads the cost of the materials over the output, so both sides carry the same
                // value. The factor 1000 undoes the thousandths: 600000 paise over 4 units, held
                // as 4000, gives 150000 per unit. A zero quantity gives rate 0 instead of a
                // division by zero.
                made.rate = made.qty ? div_round(consumed * 1000, made.qty) : 0;
                made.amount = consumed;
                made.gst = false;
                int nb = static_cast<int>(items[static_cast<std::size_t>(made.item)].batch_names.size());
                made.batches.push_back({0, -1, nb ? 0 : -1, made.qty, consumed});
                v.items_in.push_back(std::move(made));
                v.narration = "Production of " + items[static_cast<std::size_t>(v.items_in.back().item)].name;
                break;
            }
        }
        // A few vouchers are optional (memoranda of intent) or cancelled (Tally keeps the
        // number and date but drops every line).
        if (v.kind != Kind::stock_journal && v.kind != Kind::manufacturing && rng.chance(10)) v.optional = true;
        // An optional voucher is never cancelled as well. Cancelling comes after the voucher is
        // complete, so its party, reference and flags remain and the ids and numbers of later
        // vouchers do not shift.
        if (!v.optional && rng.chance(5)) {
            v.cancelled = true;
            v.lines.clear();
            v.items.clear();
            v.items_in.clear();
            v.items_out.clear();
            v.narration = "Cancelled";
        }
    }
    return out;
}

}  // namespace orvane::sim
