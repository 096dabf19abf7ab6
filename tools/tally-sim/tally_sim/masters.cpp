/*
 * Builds a company's masters from a seed and the options: the group tree, stock items with opening
 * batches, ledgers with parties and bills, and voucher types. make_masters runs the four steps of
 * one MasterMaker over the same Masters, and later steps read what earlier ones left: ledgers find
 * their group by name and the stock ledger sums the items. Masters point to each other mostly by
 * position in their vectors, so entries are appended and must not be reordered. Amounts are whole
 * paise with debits positive, quantities thousandths of a unit.
 */
#include "tally_sim/masters.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "tally_sim/names.h"
#include "tally_sim/random.h"

namespace orvane::sim {

namespace {

// A GSTIN of the form Tally accepts: the state's code, five letters, four digits and a letter
// (a PAN), the entity's number, Z and a check character.
std::string gstin(Rng& rng, const char* state_code) {
    // Each call takes twelve draws from rng, so adding or dropping one shifts whatever the caller
    // draws afterwards.
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out = state_code;
    for (int i = 0; i < 5; ++i) out += LETTERS[rng.next() % 26];
    for (int i = 0; i < 4; ++i) out += static_cast<char>('0' + rng.next() % 10);
    out += LETTERS[rng.next() % 26];
    out += static_cast<char>('1' + rng.next() % 9);
    out += 'Z';
    out += static_cast<char>('0' + rng.next() % 10);
    return out;
}

// Makes the masters in a fixed order, each taking the next master id: groups, inventory,
// ledgers (the stock ledger opens at the inventory's value), voucher types.
class MasterMaker {
public:
    // Keeps references to masters and state, so both must outlive the maker.
    MasterMaker(Masters& masters, std::uint64_t seed, Date books_from, const std::string& state)
        : m_(masters), seed_(seed), books_from_(books_from), state_(state) {}

    void groups();
    void inventory(const Options& options);
    void ledgers(const Options& options);
    void voucher_types();

private:
    Masters& m_;
    std::uint64_t seed_;
    Date books_from_;
    const std::string& state_;
    // Shared by the four steps, so an id is unique across all types of master and depends on how
    // many were made before.
    std::uint32_t next_id_ = 1;
};

void MasterMaker::groups() {
    for (const auto& g : PREDEFINED_GROUPS) {
        Group group;
        group.name = g.name;
        group.parent = g.parent;
        group.reserved = true;
        group.parent_reserved = true;
        group.id = next_id_++;
        m_.groups.push_back(group);
    }
    for (const auto& [name, parent] : USER_GROUPS) {
        Group group;
        group.name = name;
        group.parent = parent;
        group.parent_reserved = false;
        group.id = next_id_++;
        m_.groups.push_back(group);
    }
    // Gives the position of the first group with the name, or -1.
    auto find = [&](const std::string& name) {
        for (std::size_t i = 0; i < m_.groups.size(); ++i)
            if (m_.groups[i].name == name) return static_cast<int>(i);
        return -1;
    };
    // A second pass, because a parent can be looked up only once all groups are in the list.
    // parent_reserved is then taken from the parent actually found; a group without one keeps what
    // it was given above.
    for (auto& g : m_.groups) {
        g.parent_index = g.parent.empty() ? -1 : find(g.parent);
        if (g.parent_index >= 0) g.parent_reserved = m_.groups[static_cast<std::size_t>(g.parent_index)].reserved;
    }
    // Flags come from the primary group.
    for (auto& g : m_.groups) {
        // Climbs to the group that has no parent. The loop ends only because the parents form a
        // tree; a cycle among the group names would hang it.
        const Group* top = &g;
        while (top->parent_index >= 0) top = &m_.groups[static_cast<std::size_t>(top->parent_index)];
        for (const auto& p : PREDEFINED_GROUPS) {
            if (top->name == p.name) {
                g.is_revenue = p.revenue;
                g.deemed_positive = p.positive;
                g.affects_gross_profit = p.gross_profit;
            }
        }
    }
}

void MasterMaker::inventory(const Options& options) {
    // inventory and ledgers each mix the seed with their own constant, so a change in the draws of
    // one does not shift the draws of the other.
    Rng rng(mix(seed_, 0x1a7e));
    // Items name their unit by position here: 0 Nos, 1 Kgs, 2 Mtr, 3 Ltr, 4 Box. The number after
    // the names is the count of decimals, which shapes the opening quantities below.
    m_.units = {
        {"Nos", "Numbers", "NOS-NUMBERS", 0, 0}, {"Kgs", "Kilograms", "KGS-KILOGRAMS", 3, 0},
        {"Mtr", "Metre", "MTR-METERS", 2, 0},    {"Ltr", "Litre", "LTR-LITRES", 2, 0},
        {"Box", "Box", "BOX-BOX", 0, 0},         {"Box of 10 Nos", "", "", 0, 0},
    };
    for (auto& u : m_.units) u.id = next_id_++;

    const char* const godown_names[] = {"Main Location", "Bengaluru Warehouse", "Mysuru Depot",
                                        "Hubballi Store", "Transit Godown"};
    // At least one godown is made, since opening stock needs a place to lie.
    int godowns = std::max(1, options.godowns);
    for (int i = 0; i < godowns; ++i) {
        SimpleMaster g;
        g.name = i < 5 ? godown_names[i] : "Godown " + std::to_string(i + 1);
        g.reserved = i == 0;
        // With three or more godowns the last is nested under the first, so the books hold a
        // godown with a parent.
        if (i >= 2 && i == godowns - 1) {
            g.parent = "Main Location";
            g.parent_reserved = true;
        }
        g.id = next_id_++;
        m_.godowns.push_back(g);
    }

    // item.group is a position in this list: 0 raw, 1 finished, 2 trading, 3 electronics, 4
    // packing. New groups belong at the end.
    m_.stock_groups = {{"Raw Materials", "", false, false, 0},
                     {"Finished Goods", "", false, false, 0},
                     {"Trading Goods", "", false, false, 0},
                     {"Electronics", "Trading Goods", false, false, 0},
                     {"Packing Material", "", false, false, 0}};
    for (auto& g : m_.stock_groups) g.id = next_id_++;
    m_.stock_categories = {{"Premium", "", false, false, 0},
                         {"Standard", "", false, false, 0},
                         {"Economy", "", false, false, 0},
                         {"Imported", "Premium", false, false, 0}};
    for (auto& c : m_.stock_categories) c.id = next_id_++;

    // 18 stands twice, so two of the six remainders lead to it.
    const int gst_rates[] = {5, 12, 18, 18, 28, 0};
    // No stock items: a company that keeps no inventory, so it has no units, stock groups or
    // categories either; Tally's own godown remains. A single item is one that is traded, so
    // that there is something to sell.
    int count = std::max(0, options.stock_items);
    // The ids these masters took are not given back, so the numbering has a gap here.
    if (count == 0) {
        m_.units.clear();
        m_.stock_groups.clear();
        m_.stock_categories.clear();
    }
    // About a sixth of the items are raw materials, and they come first: 30 items give 5 raw and
    // 25 others, 2 items give one of each.
    int raw_count = count < 2 ? 0 : std::max(1, count / 6);
    for (int i = 0; i < count; ++i) {
        StockItem item;
        bool raw = i < raw_count;
        item.raw_material = raw;
        if (raw) {
            item.name = RAW_NAMES[i % 6];
            // The six names repeat with a grade: item 6 has the first name again with " Grade 2".
            if (i >= 6) item.name += " Grade " + std::to_string(i / 6 + 1);
            item.group = 0;
            item.unit = 1;  // Kgs
        } else {
            int j = i - raw_count;
            item.name = ITEM_NAMES[j % 24];
            if (j >= 24) item.name += " Type " + std::to_string(j / 24 + 1);
            // The remainders spread items over the groups in a fixed pattern: j 0 is finished, 1
            // electronics, 5 packing, 2 trading.
            item.group = j % 7 == 0 ? 1 : (j % 7 == 1 ? 3 : (j % 11 == 5 ? 4 : 2));
            // The tests run in order, so Box goes to a packing item only if neither Mtr nor Ltr
            // claimed it: j 2 is in Mtr, 4 in Ltr, 5 in Box.
            item.unit = j % 9 == 2 ? 2 : (j % 13 == 4 ? 3 : (item.group == 4 ? 4 : 0));
        }
        // -1 means no category.
        item.category = rng.chance(200) ? -1 : rng.irange(0, 3);
        item.id = next_id_++;
        item.gst_rate = gst_rates[rng.next() % 6];
        std::string code = std::to_string(rng.range(10000000, 99999999));
        // Some items change their HSN: a four-digit code from 1 July 2017, then the full code from
        // a day after the books begin, so vouchers can fall on both sides. Others have one code,
        // or none of this kind at all.
        if (rng.chance(300)) {
            item.hsn.push_back({{2017, 7, 1}, std::to_string(rng.range(1000, 9999))});
            item.hsn.push_back({books_from_.plus_days(rng.range(30, 200)), code});
        } else if (rng.chance(850)) {
            item.hsn.push_back({{2017, 7, 1}, code});
        }
        item.gst_hsn.push_back({{2017, 7, 1}, code});
        // The opening quantity must not be finer than the unit shows: 3 decimals allow any
        // thousandth, 2 decimals multiples of 10, and none multiples of 1000.
        int decimals = m_.units[static_cast<std::size_t>(item.unit)].decimals;
        if (decimals == 3) {
            item.cost = rng.range(20, 500) * 100 + rng.range(0, 99);
            item.opening = rng.chance(100) ? 0 : rng.range(500, 10000) * 1000 + rng.range(0, 999);
        } else {
            item.cost = rng.range(50, 5000) * 100 + (rng.chance(500) ? rng.range(0, 99) : 0);
            item.opening = rng.chance(100) ? 0 : rng.range(100, 2000) * 1000;
            if (decimals == 2) item.opening += rng.range(0, 99) * 10;
        }
        // Marks the cost up by a percentage, dropping any part of a paisa: 10050 at 115 gives
        // 11557.
        item.price = item.cost * rng.range(115, 140) / 100;
        if (options.batches > 0 && !raw && i % 2 == 0) {
            for (int b = 0; b < options.batches; ++b) {
                char buf[32];
                // The numbers run on within an item and start at an offset taken from its
                // position: item 8 with two batches gets 02 and 03.
                std::snprintf(buf, sizeof buf, "LOT-%s-%02d", yymm(books_from_).c_str(), b + 1 + i % 7);
                item.batch_names.push_back(buf);
            }
        }
        // The opening stock, spread over one or two godowns and the item's batches.
        if (item.opening != 0) {
            int spread_godowns = std::min<int>(static_cast<int>(m_.godowns.size()), rng.irange(1, 2));
            // One part for each pair of godown and batch; an item without batches counts as having
            // one.
            int parts = spread_godowns * std::max<int>(1, static_cast<int>(item.batch_names.size()));
            Qty left = item.opening;
            for (int p = 0; p < parts; ++p) {
                OpeningBatch batch;
                // Batches run fastest: with two godowns and three batches, parts 0 to 2 lie in
                // godown 0 and parts 3 to 5 in godown 1.
                batch.godown = (p / std::max<int>(1, static_cast<int>(item.batch_names.size()))) % static_cast<int>(m_.godowns.size());
                batch.batch = item.batch_names.empty()
                                  ? "Primary Batch"
                                  : item.batch_names[static_cast<std::size_t>(p) % item.batch_names.size()];
                Qty step = decimals == 0 ? 1000 : (decimals == 2 ? 10 : 1);
                // Each part is an even share of what is left, rounded down to the unit's step, and
                // the last takes the rest so the parts add up to the opening. 100 Nos in three
                // parts give 33000, 33000 and 34000.
                batch.qty = p == parts - 1 ? left : (left / (parts - p)) / step * step;
                left -= batch.qty;
                batch.value = line_value(batch.qty, item.cost);
                // Summed from the parts' own values, not worked out from the total quantity, so
                // rounding cannot make item and batches differ.
                item.opening_value += batch.value;
                item.opening_batches.push_back(batch);
            }
        }
        (raw ? m_.raw : m_.finished).push_back(i);
        // Each turn appends one item, so the i stored in raw or finished is the item's position in
        // items.
        m_.items.push_back(std::move(item));
    }

    m_.cost_centres = {{"Head Office", "", "Primary Cost Category", 0},
                     {"Bengaluru Branch", "", "Primary Cost Category", 0},
                     {"Mysuru Branch", "", "Primary Cost Category", 0},
                     {"Sales Team", "Head Office", "Primary Cost Category", 0},
                     {"Ravi Kumar", "", "Employees", 0},
                     {"Priya Sharma", "", "Employees", 0},
                     {"Arjun Rao", "", "Employees", 0}};
    for (auto& c : m_.cost_centres) c.id = next_id_++;
}

void MasterMaker::ledgers(const Options& options) {
    Rng rng(mix(seed_, 0x1ed9));
    auto group = [&](const char* name) {
        for (std::size_t i = 0; i < m_.groups.size(); ++i)
            if (m_.groups[i].name == name) return static_cast<int>(i);
        return -1;
    };
    // Returns a position and not a reference, because a later push_back may move the ledgers in
    // memory.
    auto add = [&](std::string name, const char* grp, Role role, Money opening) {
        Ledger l;
        l.name = std::move(name);
        // No group name gives -1, as for the profit and loss ledger, which stands outside the
        // group tree.
        l.group = grp ? group(grp) : -1;
        l.role = role;
        l.opening = opening;
        l.id = next_id_++;
        // The company's own state to begin with; party replaces it for customers and suppliers.
        l.state = state_;
        m_.ledgers.push_back(std::move(l));
        return static_cast<int>(m_.ledgers.size() - 1);
    };
    int pl = add("Profit & Loss A/c", nullptr, Role::profit_loss, 0);
    m_.ledgers[static_cast<std::size_t>(pl)].reserved = true;
    add("Cash", "Cash-in-Hand", Role::cash, rng.range(25000, 100000) * 100);
    m_.banks.push_back(add("HDFC Bank", "Bank Accounts", Role::bank, rng.range(200000, 900000) * 100 + rng.range(0, 99)));
    m_.banks.push_back(add("State Bank of India", "Bank Accounts", Role::bank, rng.range(50000, 300000) * 100));
    // Opens at zero for now and is set at the very end, once the other openings are known.
    int capital = add("Proprietor's Capital", "Capital Account", Role::capital, 0);
    add("Sales - Local", "Sales Accounts", Role::sales_local, 0);
    add("Sales - Interstate", "Sales Accounts", Role::sales_inter, 0);
    add("Purchase - Local", "Purchase Accounts", Role::purchase_local, 0);
    add("Purchase - Interstate", "Purchase Accounts", Role::purchase_inter, 0);
    // Negative openings are credits, here tax owed to the government.
    add("CGST Output", "Duties & Taxes", Role::cgst_out, -rng.range(1000, 20000) * 100);
    add("SGST Output", "Duties & Taxes", Role::sgst_out, 0);
    add("IGST Output", "Duties & Taxes", Role::igst_out, 0);
    add("CGST Input", "Duties & Taxes", Role::cgst_in, 0);
    add("SGST Input", "Duties & Taxes", Role::sgst_in, 0);
    add("IGST Input", "Duties & Taxes", Role::igst_in, 0);
    add("Salary", "Salaries & Wages", Role::salary, 0);
    add("Wages", "Factory Expenses", Role::wages, 0);
    add("Salary Payable", "Provisions", Role::salary_payable, -rng.range(10000, 90000) * 100);
    Money stock_total = 0;
    // Needs inventory to have run before, or the stock ledger would open at zero and disagree with
    // the items.
    for (const auto& item : m_.items) stock_total += item.opening_value;
    add("Closing Stock", "Stock-in-Hand", Role::stock, stock_total);
    add("Interest Received", "Indirect Incomes", Role::income, 0);
    add("Round Off", "Indirect Expenses", Role::round_off, 0);
    add("Security Deposit", "Deposits (Asset)", Role::other, rng.range(10000, 50000) * 100);
    add("HDFC Term Loan", "Secured Loans", Role::other, -rng.range(100000, 900000) * 100);
    for (int i = 0; i < 5; ++i) m_.expenses.push_back(add(EXPENSE_NAMES[i], i < 2 ? "Indirect Expenses" : "Office Expenses", Role::expense, 0));

    int fixed = static_cast<int>(m_.ledgers.size());
    // The fixed ledgers come on top of at least four more, so a small request is exceeded. With 28
    // fixed, asking for 128 gives 60 customers, 30 suppliers and 10 expenses; asking for 30 gives
    // 2, 1 and 1, 32 in all.
    int rest = std::max(4, options.ledgers - fixed);
    int customers = std::max(2, rest * 6 / 10);
    int suppliers = std::max(1, rest * 3 / 10);
    int extra_expenses = std::max(1, rest - customers - suppliers);
    // Goes on from the five expenses above; from i 10 the names come round again with " 2" added.
    for (int i = 5; i < 5 + extra_expenses; ++i) {
        std::string name = EXPENSE_NAMES[i % 10];
        if (i >= 10) name += " " + std::to_string(i / 10 + 1);
        m_.expenses.push_back(add(name, "Office Expenses", Role::expense, 0));
    }
    const char* const debtor_groups[] = {"Sundry Debtors", "Sundry Debtors - North",
                                         "Sundry Debtors - South", "Bengaluru Retailers"};
    // Falls back to the first state of the table when the company's state is not in it.
    int home = 0;
    for (int s = 0; s < STATE_COUNT; ++s)
        if (state_ == STATES[s].name) home = s;
    int party_no = 0;
    auto party = [&](bool customer) {
        int n = party_no++;
        // The last name moves on by one after each round of 24 first names, so 288 parties get
        // different pairs: n 1 takes last name 7, n 25 the same first name with last name 8.
        // Beyond that a number is added.
        std::string name = std::string(PARTY_FIRST[n % 24]) + " " + PARTY_LAST[(n / 24 + n * 7) % 12];
        if (n >= 24 * 12) name += " " + std::to_string(n / (24 * 12) + 1);
        if (!customer) name += " (Supplier)";
        int idx = add(name, customer ? debtor_groups[rng.next() % 4] : (rng.chance(500) ? "Local Suppliers" : "Sundry Creditors"),
                      customer ? Role::customer : Role::supplier, 0);
        // The reference holds only while no ledger is added, so party must not call add after this
        // point.
        Ledger& l = m_.ledgers[static_cast<std::size_t>(idx)];
        l.bill_wise = true;
        int state = rng.chance(700) ? home : rng.irange(0, STATE_COUNT - 1);
        // Compared with home rather than taken from the draw, since the draw of any state may land
        // on home again.
        l.interstate = state != home;
        l.state = STATES[state].name;
        l.salesman = SALESMEN[rng.next() % 5];
        // Registration: mostly one entry, sometimes a change of GSTIN, sometimes only the
        // ledger's own GSTIN field, sometimes unregistered.
        int form = rng.irange(0, 9);
        if (form <= 5) {
            l.gst.push_back({{2017, 7, 1}, gstin(rng, STATES[state].code), "Regular"});
        } else if (form <= 7) {
            l.gst.push_back({{2017, 7, 1}, gstin(rng, STATES[state].code), "Composition"});
            // The later entry is dated before the books begin, so the change to Regular has
            // already happened when the first voucher is made.
            l.gst.push_back({books_from_.plus_days(-rng.range(30, 600)), gstin(rng, STATES[state].code), "Regular"});
        } else if (form == 8) {
            l.party_gstin = gstin(rng, STATES[state].code);
        } else {
            l.gst.push_back({{2017, 7, 1}, "", "Unregistered"});
        }
        // The ledger's own field follows the latest entry, so it is blank for an unregistered
        // party. With no entries it keeps the number set just above.
        if (!l.gst.empty()) l.party_gstin = l.gst.back().gstin;
        // Mailing details: the latest entry gives the state; older ones are earlier addresses.
        int moves = rng.irange(0, 2);
        // Counts down to 0, the current address, so entries are added oldest first. Two moves give
        // 1 July 2017, 1 July 2018 and a day shortly before the books begin.
        for (int m = moves; m >= 0; --m) {
            int st = m == 0 ? state : rng.irange(0, STATE_COUNT - 1);
            Mailing mail;
            mail.from = m == 0 ? (moves == 0 ? Date{2017, 7, 1} : books_from_.plus_days(-rng.range(1, 300)))
                               : Date{2017 + (moves - m), 7, 1};
            mail.address = std::to_string(rng.irange(1, 400)) + ", " + (m == 0 ? "MG Road" : "Station Road");
            mail.state = STATES[st].name;
            mail.pincode = std::string(STATES[st].pin_prefix) + std::to_string(rng.range(100, 999));
            mail.country = "India";
            l.mailing.push_back(mail);
        }
        if (rng.chance(100)) l.mailing.clear();  // only LEDSTATENAME then
        // Opening balance and the bills it is made of.
        if (!rng.chance(300)) {
            Money amount = rng.range(5000, 200000) * 100 + rng.range(0, 99);
            bool advance = rng.chance(100);
            // An advance turns the side round: a customer's is a credit (-1), a supplier's a debit
            // (1), while a supplier we owe is a credit.
            Money sign = (customer != advance) ? 1 : -1;  // customers owe us (debit)
            l.opening = sign * amount;
            int bills = rng.irange(1, 3);
            Money left = l.opening;
            for (int b = 0; b < bills; ++b) {
                OpeningBill bill;
                char buf[32];
                // Bill numbers step by three for each party, which leaves room for three bills
                // without overlap: party 2 has 106 to 108.
                std::snprintf(buf, sizeof buf, "%s/%d", customer ? "OB" : "SUP-OB", 100 + b + n * 3);
                bill.name = buf;
                bill.date = books_from_.plus_days(-rng.range(5, 120));
                // The last bill takes what is left, so the bills add up to the opening exactly:
                // 100000 in three gives 33333, 22222 and 44445.
                bill.amount = b == bills - 1 ? left : left / 3;
                left -= bill.amount;
                bill.credit_days = 30 * rng.irange(0, 3);
                bill.advance = advance;
                l.bills.push_back(bill);
            }
        }
        return idx;
    };
    // Customers come first, and both share party_no, so a supplier never reuses the number of a
    // customer.
    for (int i = 0; i < customers; ++i) m_.customers.push_back(party(true));
    for (int i = 0; i < suppliers; ++i) m_.suppliers.push_back(party(false));
    // The opening trial balance balances: the capital account takes the difference.
    Money total = 0;
    // The capital ledger is still at zero and adds nothing here. A ledger with an opening added
    // after this sum would put the trial balance out.
    for (const auto& l : m_.ledgers) total += l.opening;
    m_.ledgers[static_cast<std::size_t>(capital)].opening = -total;
}

void MasterMaker::voucher_types() {
    for (const char* name : PREDEFINED_VOUCHER_TYPES) {
        VoucherType t;
        t.name = name;
        // A predefined type is its own parent, whereas the user's types below name the type they
        // derive from.
        t.parent = name;
        t.reserved = true;
        t.id = next_id_++;
        m_.voucher_types.push_back(t);
    }
    const std::pair<const char*, const char*> user[] = {{"Sales - Retail", "Sales"},
                                                        {"Cash Payment", "Payment"},
                                                        {"Salary Journal", "Journal"},
                                                        {"Manufacturing Journal", "Stock Journal"},
                                                        {"GST Sales - Old", "Sales - Retail"}};
    for (const auto& [name, parent] : user) {
        VoucherType t;
        t.name = name;
        t.parent = parent;
        // The one inactive type; no kind is entered under it, and its parent is itself a type of
        // the user's.
        t.active = std::string_view(name) != "GST Sales - Old";
        t.id = next_id_++;
        m_.voucher_types.push_back(t);
    }
    // Runs after all types are in the list and stores positions, one for each kind. The cast
    // relies on the kinds being numbered from 0 without gaps and on KIND_COUNT matching them.
    for (int k = 0; k < KIND_COUNT; ++k) {
        std::string_view want = kind_type_name(static_cast<Kind>(k));
        for (std::size_t i = 0; i < m_.voucher_types.size(); ++i)
            if (m_.voucher_types[i].name == want) m_.kind_type[static_cast<std::size_t>(k)] = static_cast<int>(i);
    }
}

}  // namespace

int Masters::find_ledger(Role role, int nth) const {
    for (std::size_t i = 0; i < ledgers.size(); ++i) {
        // nth counts from 0 and goes down only on ledgers of the role, because && skips the
        // decrement otherwise. Role::bank with nth 1 passes the first bank and returns the second;
        // too few ledgers give -1.
        if (ledgers[i].role == role && nth-- == 0) return static_cast<int>(i);
    }
    return -1;
}

Masters make_masters(const Options& options, std::uint64_t seed, Date books_from, const std::string& state) {
    Masters masters;
    MasterMaker make(masters, seed, books_from, state);
    // The order matters: ledgers needs the groups and the items' opening values, and changing it
    // would also renumber the masters.
    make.groups();
    make.inventory(options);
    make.ledgers(options);
    make.voucher_types();
    return masters;
}

}  // namespace orvane::sim
