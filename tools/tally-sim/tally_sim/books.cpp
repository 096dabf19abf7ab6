#include "tally_sim/books.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "tally_sim/random.h"

namespace orvane::sim {

namespace {

// Master ids of vouchers start above every master's, so that no voucher GUID repeats one of
// a master.
constexpr std::uint32_t VOUCHER_ID_BASE = 100000;

struct PredefinedGroup {
    const char* name;
    const char* parent;  // "" for a group under Primary
    bool revenue, positive, gross_profit;
};

// Tally's 28 predefined groups. Sub-groups carry the flags of their primary group.
const PredefinedGroup PREDEFINED_GROUPS[] = {
    {"Branch / Divisions", "", false, false, false},
    {"Capital Account", "", false, false, false},
    {"Current Assets", "", false, true, false},
    {"Current Liabilities", "", false, false, false},
    {"Direct Expenses", "", true, true, true},
    {"Direct Incomes", "", true, false, true},
    {"Fixed Assets", "", false, true, false},
    {"Indirect Expenses", "", true, true, false},
    {"Indirect Incomes", "", true, false, false},
    {"Investments", "", false, true, false},
    {"Loans (Liability)", "", false, false, false},
    {"Misc. Expenses (ASSET)", "", false, true, false},
    {"Purchase Accounts", "", true, true, true},
    {"Sales Accounts", "", true, false, true},
    {"Suspense A/c", "", false, false, false},
    {"Bank Accounts", "Current Assets", false, false, false},
    {"Bank OD A/c", "Loans (Liability)", false, false, false},
    {"Cash-in-Hand", "Current Assets", false, false, false},
    {"Deposits (Asset)", "Current Assets", false, false, false},
    {"Duties & Taxes", "Current Liabilities", false, false, false},
    {"Loans & Advances (Asset)", "Current Assets", false, false, false},
    {"Provisions", "Current Liabilities", false, false, false},
    {"Reserves & Surplus", "Capital Account", false, false, false},
    {"Secured Loans", "Loans (Liability)", false, false, false},
    {"Stock-in-Hand", "Current Assets", false, false, false},
    {"Sundry Creditors", "Current Liabilities", false, false, false},
    {"Sundry Debtors", "Current Assets", false, false, false},
    {"Unsecured Loans", "Loans (Liability)", false, false, false},
};

// Groups of the user's, beneath the predefined ones; one goes two levels down.
const std::pair<const char*, const char*> USER_GROUPS[] = {
    {"Sundry Debtors - North", "Sundry Debtors"},
    {"Sundry Debtors - South", "Sundry Debtors"},
    {"Bengaluru Retailers", "Sundry Debtors - South"},
    {"Local Suppliers", "Sundry Creditors"},
    {"Office Expenses", "Indirect Expenses"},
    {"Salaries & Wages", "Indirect Expenses"},
    {"Factory Expenses", "Direct Expenses"},
};

const char* const PREDEFINED_VOUCHER_TYPES[] = {
    "Attendance",    "Contra",        "Credit Note",       "Debit Note",         "Delivery Note",
    "Job Work In Order", "Job Work Out Order", "Journal",   "Material In",        "Material Out",
    "Memorandum",    "Payment",       "Payroll",           "Physical Stock",     "Purchase",
    "Purchase Order", "Receipt",      "Receipt Note",      "Rejections In",      "Rejections Out",
    "Reversing Journal", "Sales",     "Sales Order",       "Stock Journal",
};

struct StateInfo {
    const char* name;
    const char* code;
    const char* pin_prefix;
};
const StateInfo STATES[] = {
    {"Karnataka", "29", "560"},  {"Maharashtra", "27", "400"}, {"Tamil Nadu", "33", "600"},
    {"Delhi", "07", "110"},      {"Gujarat", "24", "380"},     {"Kerala", "32", "682"},
    {"Telangana", "36", "500"},  {"West Bengal", "19", "700"},
};
constexpr int STATE_COUNT = sizeof(STATES) / sizeof(STATES[0]);

const char* const DEFAULT_COMPANIES[] = {
    "Orvane Demo Traders", "Sharma & Sons", "Café Corner Pvt Ltd", "Lakshmi Textiles",
};

const char* const PARTY_FIRST[] = {
    "Sri Lakshmi", "Kumar", "Ganesh", "Balaji", "Sai", "Venkatesh", "Mahalaxmi", "Shree",
    "Annapurna", "Krishna", "Om", "Jai Hind", "Navya", "Royal", "Metro", "Southern",
    "Deccan", "Green Leaf", "Sunrise", "Café Mocha", "Patel", "Reddy", "Iyer", "Nair",
};
const char* const PARTY_LAST[] = {
    "Traders", "& Co.", "Enterprises", "Agencies", "Stores", "Distributors", "Industries",
    "Suppliers", "Marketing", "Retail", "Wholesale", "Exports",
};
const char* const ITEM_NAMES[] = {
    "Steel Bolt M8",      "Hex Nut M8",        "Copper Wire 1.5mm",  "PVC Pipe 20mm",
    "LED Bulb 9W",        "Ceiling Fan 48in",  "Switch Board 6A",    "MCB 16A",
    "Nuts & Bolts Kit",   "Paint Primer",      "Crème Polish 500ml", "Drill Machine",
    "Hammer 500g",        "Measuring Tape 5m", "Cable Tie 200mm",    "Extension Cord",
    "Water Tank 500L",    "Door Hinge 4in",    "Padlock 50mm",       "Wall Putty",
    "Cement Bag",         "Sand Paper",        "Adhesive Tape",      "Safety Gloves",
};
const char* const RAW_NAMES[] = {
    "Mild Steel Sheet", "Copper Rod", "Aluminium Ingot", "Plastic Granules", "Zinc Powder",
    "Brass Scrap",
};
const char* const EXPENSE_NAMES[] = {
    "Rent", "Electricity Charges", "Telephone Charges", "Printing & Stationery", "Conveyance",
    "Repairs & Maintenance", "Staff Welfare", "Internet Charges", "Courier Charges",
    "Advertisement",
};
const char* const SALESMEN[] = {"Ravi", "Priya", "Arjun", "Meena", "Suresh"};
const char* const TRANSPORTERS[] = {"VRL Logistics", "Gati", "Safexpress", "own vehicle"};

std::string ddmmyy(Date d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d", d.year % 100, d.month);
    return buf;
}

std::string gstin(Rng& rng, const char* state_code) {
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

// Round n / d to the nearest whole number, ties to even (d > 0).
std::int64_t div_round(std::int64_t n, std::int64_t d) {
    std::int64_t q = n / d, r = n % d;
    if (r < 0) {
        r += d;
        --q;
    }
    if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
    return q;
}

// Value of a quantity (thousandths) at a rate (paise per unit), less a discount in percent.
Money line_value(Qty qty, Money rate, int discount = 0) {
    return div_round(qty * rate * (100 - discount), 100 * 1000);
}

int month_number(Date books_from, Date day) {
    return (day.year - books_from.year) * 12 + (day.month - books_from.month);
}

Date month_start(Date books_from, int month) {
    int m = books_from.month - 1 + month;
    return {books_from.year + m / 12, m % 12 + 1, 1};
}

}  // namespace

bool posts_ledgers(Kind kind) {
    switch (kind) {
        case Kind::delivery_note:
        case Kind::receipt_note:
        case Kind::sales_order:
        case Kind::purchase_order:
        case Kind::memorandum:
            return false;
        case Kind::sales:
        case Kind::sales_retail:
        case Kind::purchase:
        case Kind::payment:
        case Kind::cash_payment:
        case Kind::receipt:
        case Kind::journal:
        case Kind::salary_journal:
        case Kind::contra:
        case Kind::credit_note:
        case Kind::debit_note:
        case Kind::stock_journal:
        case Kind::manufacturing:
            return true;
    }
    return true;
}

bool posts_stock(Kind kind) { return kind != Kind::sales_order && kind != Kind::purchase_order; }

const char* kind_type_name(Kind kind) {
    switch (kind) {
        case Kind::sales: return "Sales";
        case Kind::sales_retail: return "Sales - Retail";
        case Kind::purchase: return "Purchase";
        case Kind::payment: return "Payment";
        case Kind::cash_payment: return "Cash Payment";
        case Kind::receipt: return "Receipt";
        case Kind::journal: return "Journal";
        case Kind::salary_journal: return "Salary Journal";
        case Kind::contra: return "Contra";
        case Kind::credit_note: return "Credit Note";
        case Kind::debit_note: return "Debit Note";
        case Kind::delivery_note: return "Delivery Note";
        case Kind::receipt_note: return "Receipt Note";
        case Kind::sales_order: return "Sales Order";
        case Kind::purchase_order: return "Purchase Order";
        case Kind::stock_journal: return "Stock Journal";
        case Kind::manufacturing: return "Manufacturing Journal";
        case Kind::memorandum: return "Memorandum";
    }
    return "Journal";
}

void Movements::add(const Movements& other) {
    for (std::size_t i = 0; i < ledger.size(); ++i) ledger[i] += other.ledger[i];
    for (std::size_t i = 0; i < item.size(); ++i) item[i] += other.item[i];
}

std::string make_guid(std::uint64_t seed) {
    Rng rng(seed);
    std::uint64_t a = rng.next(), b = rng.next();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

// ---------------------------------------------------------------------------
// Masters

Company::Company(const Options& options, int index)
    : index_(index),
      seed_(mix(options.seed, static_cast<std::uint64_t>(index) + 1)),
      books_from_{options.start_year, 4, 1},
      ending_at_{options.start_year + std::max(1, options.years), 3, 31},
      through_(options.through),
      stock_in_accounts_(options.stock_in_accounts),
      vouchers_per_day_(std::clamp(options.vouchers_per_day, 0, 20000)) {
    if (static_cast<std::size_t>(index) < options.company_names.size()) {
        name_ = options.company_names[static_cast<std::size_t>(index)];
    } else if (index < 4) {
        name_ = DEFAULT_COMPANIES[index];
    } else {
        name_ = "Demo Company " + std::to_string(index + 1);
    }
    guid_ = make_guid(seed_);
    state_ = STATES[index % 3].name;
    make_groups();
    make_inventory(options);
    make_ledgers(options);
    make_voucher_types();
    make_plans(options);
}

void Company::make_groups() {
    for (const auto& g : PREDEFINED_GROUPS) {
        Group group;
        group.name = g.name;
        group.parent = g.parent;
        group.reserved = true;
        group.parent_reserved = true;
        group.id = next_id_++;
        groups_.push_back(group);
    }
    for (const auto& [name, parent] : USER_GROUPS) {
        Group group;
        group.name = name;
        group.parent = parent;
        group.parent_reserved = false;
        group.id = next_id_++;
        groups_.push_back(group);
    }
    auto find = [&](const std::string& name) {
        for (std::size_t i = 0; i < groups_.size(); ++i)
            if (groups_[i].name == name) return static_cast<int>(i);
        return -1;
    };
    for (auto& g : groups_) {
        g.parent_index = g.parent.empty() ? -1 : find(g.parent);
        if (g.parent_index >= 0) g.parent_reserved = groups_[static_cast<std::size_t>(g.parent_index)].reserved;
    }
    // Flags come from the primary group.
    for (auto& g : groups_) {
        const Group* top = &g;
        while (top->parent_index >= 0) top = &groups_[static_cast<std::size_t>(top->parent_index)];
        for (const auto& p : PREDEFINED_GROUPS) {
            if (top->name == p.name) {
                g.is_revenue = p.revenue;
                g.deemed_positive = p.positive;
                g.affects_gross_profit = p.gross_profit;
            }
        }
    }
}

void Company::make_inventory(const Options& options) {
    Rng rng(mix(seed_, 0x1a7e));
    units_ = {
        {"Nos", "Numbers", "NOS-NUMBERS", 0, 0}, {"Kgs", "Kilograms", "KGS-KILOGRAMS", 3, 0},
        {"Mtr", "Metre", "MTR-METERS", 2, 0},    {"Ltr", "Litre", "LTR-LITRES", 2, 0},
        {"Box", "Box", "BOX-BOX", 0, 0},         {"Box of 10 Nos", "", "", 0, 0},
    };
    for (auto& u : units_) u.id = next_id_++;

    const char* const godown_names[] = {"Main Location", "Bengaluru Warehouse", "Mysuru Depot",
                                        "Hubballi Store", "Transit Godown"};
    int godowns = std::max(1, options.godowns);
    for (int i = 0; i < godowns; ++i) {
        SimpleMaster g;
        g.name = i < 5 ? godown_names[i] : "Godown " + std::to_string(i + 1);
        g.reserved = i == 0;
        if (i >= 2 && i == godowns - 1) {
            g.parent = "Main Location";
            g.parent_reserved = true;
        }
        g.id = next_id_++;
        godowns_.push_back(g);
    }

    stock_groups_ = {{"Raw Materials", "", false, false, 0},
                     {"Finished Goods", "", false, false, 0},
                     {"Trading Goods", "", false, false, 0},
                     {"Electronics", "Trading Goods", false, false, 0},
                     {"Packing Material", "", false, false, 0}};
    for (auto& g : stock_groups_) g.id = next_id_++;
    stock_categories_ = {{"Premium", "", false, false, 0},
                         {"Standard", "", false, false, 0},
                         {"Economy", "", false, false, 0},
                         {"Imported", "Premium", false, false, 0}};
    for (auto& c : stock_categories_) c.id = next_id_++;

    const int gst_rates[] = {5, 12, 18, 18, 28, 0};
    // No stock items: a company that keeps no inventory, so it has no units, stock groups or
    // categories either; Tally's own godown remains. A single item is one that is traded, so
    // that there is something to sell.
    int count = std::max(0, options.stock_items);
    if (count == 0) {
        units_.clear();
        stock_groups_.clear();
        stock_categories_.clear();
    }
    int raw_count = count < 2 ? 0 : std::max(1, count / 6);
    for (int i = 0; i < count; ++i) {
        StockItem item;
        bool raw = i < raw_count;
        item.raw_material = raw;
        if (raw) {
            item.name = RAW_NAMES[i % 6];
            if (i >= 6) item.name += " Grade " + std::to_string(i / 6 + 1);
            item.group = 0;
            item.unit = 1;  // Kgs
        } else {
            int j = i - raw_count;
            item.name = ITEM_NAMES[j % 24];
            if (j >= 24) item.name += " Type " + std::to_string(j / 24 + 1);
            item.group = j % 7 == 0 ? 1 : (j % 7 == 1 ? 3 : (j % 11 == 5 ? 4 : 2));
            item.unit = j % 9 == 2 ? 2 : (j % 13 == 4 ? 3 : (item.group == 4 ? 4 : 0));
        }
        item.category = rng.chance(200) ? -1 : rng.irange(0, 3);
        item.id = next_id_++;
        item.gst_rate = gst_rates[rng.next() % 6];
        std::string code = std::to_string(rng.range(10000000, 99999999));
        if (rng.chance(300)) {
            item.hsn.push_back({{2017, 7, 1}, std::to_string(rng.range(1000, 9999))});
            item.hsn.push_back({books_from_.plus_days(rng.range(30, 200)), code});
        } else if (rng.chance(850)) {
            item.hsn.push_back({{2017, 7, 1}, code});
        }
        item.gst_hsn.push_back({{2017, 7, 1}, code});
        int decimals = units_[static_cast<std::size_t>(item.unit)].decimals;
        if (decimals == 3) {
            item.cost = rng.range(20, 500) * 100 + rng.range(0, 99);
            item.opening = rng.chance(100) ? 0 : rng.range(500, 10000) * 1000 + rng.range(0, 999);
        } else {
            item.cost = rng.range(50, 5000) * 100 + (rng.chance(500) ? rng.range(0, 99) : 0);
            item.opening = rng.chance(100) ? 0 : rng.range(100, 2000) * 1000;
            if (decimals == 2) item.opening += rng.range(0, 99) * 10;
        }
        item.price = item.cost * rng.range(115, 140) / 100;
        if (options.batches > 0 && !raw && i % 2 == 0) {
            for (int b = 0; b < options.batches; ++b) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "LOT-%s-%02d", ddmmyy(books_from_).c_str(), b + 1 + i % 7);
                item.batch_names.push_back(buf);
            }
        }
        // The opening stock, spread over one or two godowns and the item's batches.
        if (item.opening != 0) {
            int spread_godowns = std::min<int>(static_cast<int>(godowns_.size()), rng.irange(1, 2));
            int parts = spread_godowns * std::max<int>(1, static_cast<int>(item.batch_names.size()));
            Qty left = item.opening;
            for (int p = 0; p < parts; ++p) {
                OpeningBatch batch;
                batch.godown = (p / std::max<int>(1, static_cast<int>(item.batch_names.size()))) % static_cast<int>(godowns_.size());
                batch.batch = item.batch_names.empty()
                                  ? "Primary Batch"
                                  : item.batch_names[static_cast<std::size_t>(p) % item.batch_names.size()];
                Qty step = decimals == 0 ? 1000 : (decimals == 2 ? 10 : 1);
                batch.qty = p == parts - 1 ? left : (left / (parts - p)) / step * step;
                left -= batch.qty;
                batch.value = line_value(batch.qty, item.cost);
                item.opening_value += batch.value;
                item.opening_batches.push_back(batch);
            }
        }
        (raw ? raw_ : finished_).push_back(i);
        items_.push_back(std::move(item));
    }

    cost_centres_ = {{"Head Office", "", "Primary Cost Category", 0},
                     {"Bengaluru Branch", "", "Primary Cost Category", 0},
                     {"Mysuru Branch", "", "Primary Cost Category", 0},
                     {"Sales Team", "Head Office", "Primary Cost Category", 0},
                     {"Ravi Kumar", "", "Employees", 0},
                     {"Priya Sharma", "", "Employees", 0},
                     {"Arjun Rao", "", "Employees", 0}};
    for (auto& c : cost_centres_) c.id = next_id_++;
}

int Company::find_ledger(Role role, int nth) const {
    for (std::size_t i = 0; i < ledgers_.size(); ++i) {
        if (ledgers_[i].role == role && nth-- == 0) return static_cast<int>(i);
    }
    return -1;
}

void Company::make_ledgers(const Options& options) {
    Rng rng(mix(seed_, 0x1ed9));
    auto group = [&](const char* name) {
        for (std::size_t i = 0; i < groups_.size(); ++i)
            if (groups_[i].name == name) return static_cast<int>(i);
        return -1;
    };
    auto add = [&](std::string name, const char* grp, Role role, Money opening) {
        Ledger l;
        l.name = std::move(name);
        l.group = grp ? group(grp) : -1;
        l.role = role;
        l.opening = opening;
        l.id = next_id_++;
        l.state = state_;
        ledgers_.push_back(std::move(l));
        return static_cast<int>(ledgers_.size() - 1);
    };
    int pl = add("Profit & Loss A/c", nullptr, Role::profit_loss, 0);
    ledgers_[static_cast<std::size_t>(pl)].reserved = true;
    add("Cash", "Cash-in-Hand", Role::cash, rng.range(25000, 100000) * 100);
    banks_.push_back(add("HDFC Bank", "Bank Accounts", Role::bank, rng.range(200000, 900000) * 100 + rng.range(0, 99)));
    banks_.push_back(add("State Bank of India", "Bank Accounts", Role::bank, rng.range(50000, 300000) * 100));
    int capital = add("Proprietor's Capital", "Capital Account", Role::capital, 0);
    add("Sales - Local", "Sales Accounts", Role::sales_local, 0);
    add("Sales - Interstate", "Sales Accounts", Role::sales_inter, 0);
    add("Purchase - Local", "Purchase Accounts", Role::purchase_local, 0);
    add("Purchase - Interstate", "Purchase Accounts", Role::purchase_inter, 0);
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
    for (const auto& item : items_) stock_total += item.opening_value;
    add("Closing Stock", "Stock-in-Hand", Role::stock, stock_total);
    add("Interest Received", "Indirect Incomes", Role::income, 0);
    add("Round Off", "Indirect Expenses", Role::round_off, 0);
    add("Security Deposit", "Deposits (Asset)", Role::other, rng.range(10000, 50000) * 100);
    add("HDFC Term Loan", "Secured Loans", Role::other, -rng.range(100000, 900000) * 100);
    for (int i = 0; i < 5; ++i) expenses_.push_back(add(EXPENSE_NAMES[i], i < 2 ? "Indirect Expenses" : "Office Expenses", Role::expense, 0));

    int fixed = static_cast<int>(ledgers_.size());
    int rest = std::max(4, options.ledgers - fixed);
    int customers = std::max(2, rest * 6 / 10);
    int suppliers = std::max(1, rest * 3 / 10);
    int extra_expenses = std::max(1, rest - customers - suppliers);
    for (int i = 5; i < 5 + extra_expenses; ++i) {
        std::string name = EXPENSE_NAMES[i % 10];
        if (i >= 10) name += " " + std::to_string(i / 10 + 1);
        expenses_.push_back(add(name, "Office Expenses", Role::expense, 0));
    }
    const char* const debtor_groups[] = {"Sundry Debtors", "Sundry Debtors - North",
                                         "Sundry Debtors - South", "Bengaluru Retailers"};
    int home = 0;
    for (int s = 0; s < STATE_COUNT; ++s)
        if (state_ == STATES[s].name) home = s;
    int party_no = 0;
    auto party = [&](bool customer) {
        int n = party_no++;
        std::string name = std::string(PARTY_FIRST[n % 24]) + " " + PARTY_LAST[(n / 24 + n * 7) % 12];
        if (n >= 24 * 12) name += " " + std::to_string(n / (24 * 12) + 1);
        if (!customer) name += " (Supplier)";
        int idx = add(name, customer ? debtor_groups[rng.next() % 4] : (rng.chance(500) ? "Local Suppliers" : "Sundry Creditors"),
                      customer ? Role::customer : Role::supplier, 0);
        Ledger& l = ledgers_[static_cast<std::size_t>(idx)];
        l.bill_wise = true;
        int state = rng.chance(700) ? home : rng.irange(0, STATE_COUNT - 1);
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
            l.gst.push_back({books_from_.plus_days(-rng.range(30, 600)), gstin(rng, STATES[state].code), "Regular"});
        } else if (form == 8) {
            l.party_gstin = gstin(rng, STATES[state].code);
        } else {
            l.gst.push_back({{2017, 7, 1}, "", "Unregistered"});
        }
        if (!l.gst.empty()) l.party_gstin = l.gst.back().gstin;
        // Mailing details: the latest entry gives the state; older ones are earlier addresses.
        int moves = rng.irange(0, 2);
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
            Money sign = (customer != advance) ? 1 : -1;  // customers owe us (debit)
            l.opening = sign * amount;
            int bills = rng.irange(1, 3);
            Money left = l.opening;
            for (int b = 0; b < bills; ++b) {
                OpeningBill bill;
                char buf[32];
                std::snprintf(buf, sizeof buf, "%s/%d", customer ? "OB" : "SUP-OB", 100 + b + n * 3);
                bill.name = buf;
                bill.date = books_from_.plus_days(-rng.range(5, 120));
                bill.amount = b == bills - 1 ? left : left / 3;
                left -= bill.amount;
                bill.credit_days = 30 * rng.irange(0, 3);
                bill.advance = advance;
                l.bills.push_back(bill);
            }
        }
        return idx;
    };
    for (int i = 0; i < customers; ++i) customers_.push_back(party(true));
    for (int i = 0; i < suppliers; ++i) suppliers_.push_back(party(false));
    // The opening trial balance balances: the capital account takes the difference.
    Money total = 0;
    for (const auto& l : ledgers_) total += l.opening;
    ledgers_[static_cast<std::size_t>(capital)].opening = -total;
}

void Company::make_voucher_types() {
    for (const char* name : PREDEFINED_VOUCHER_TYPES) {
        VoucherType t;
        t.name = name;
        t.parent = name;
        t.reserved = true;
        t.id = next_id_++;
        voucher_types_.push_back(t);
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
        t.active = std::string_view(name) != "GST Sales - Old";
        t.id = next_id_++;
        voucher_types_.push_back(t);
    }
    for (int k = 0; k < KIND_COUNT; ++k) {
        std::string_view want = kind_type_name(static_cast<Kind>(k));
        for (std::size_t i = 0; i < voucher_types_.size(); ++i)
            if (voucher_types_[i].name == want) kind_type_[static_cast<std::size_t>(k)] = static_cast<int>(i);
    }
}

// ---------------------------------------------------------------------------
// The plan of days

namespace {
// Share of each kind, per thousand vouchers, in the order of Kind.
const int KIND_WEIGHTS[KIND_COUNT] = {245, 100, 140, 90, 40, 110, 30, 15, 30,
                                      20,  15,  35,  30, 30, 25, 25, 15, 5};
}  // namespace

std::vector<Kind> Company::day_kinds(Date day) const {
    std::vector<Kind> kinds;
    if (day < books_from_ || day > ending_at_ || (through_ && day > *through_)) return kinds;
    Rng rng(mix(seed_, 0xda70000 + static_cast<std::uint64_t>(day_index(day))));
    // Sundays are quiet, Saturdays half days, and a few days are holidays.
    static const int WEEKDAY_PERCENT[8] = {0, 119, 119, 119, 119, 119, 80, 25};
    bool holiday = rng.chance(15);
    std::int64_t n = static_cast<std::int64_t>(vouchers_per_day_) * WEEKDAY_PERCENT[day.iso_weekday()] *
                     rng.range(75, 125) / 10000;
    if (holiday) n = 0;
    kinds.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        int r = static_cast<int>(rng.next() % 1000), k = 0;
        while (k < KIND_COUNT - 1 && r >= KIND_WEIGHTS[k]) r -= KIND_WEIGHTS[k++];
        kinds.push_back(possible(static_cast<Kind>(k)));
    }
    return kinds;
}

// Books without stock have no vouchers that only move or promise goods: they sell, buy and
// book instead. Without raw materials there is nothing to manufacture from.
Kind Company::possible(Kind kind) const {
    if (items_.empty()) {
        switch (kind) {
            case Kind::delivery_note:
            case Kind::sales_order: return Kind::sales;
            case Kind::receipt_note:
            case Kind::purchase_order: return Kind::purchase;
            case Kind::stock_journal:
            case Kind::manufacturing: return Kind::journal;
            default: return kind;
        }
    }
    if (raw_.empty() && kind == Kind::manufacturing) return Kind::stock_journal;
    return kind;
}

void Company::make_plans(const Options&) {
    std::int64_t days = ending_at_.days() - books_from_.days() + 1;
    plans_.resize(static_cast<std::size_t>(days));
    std::uint32_t id = VOUCHER_ID_BASE + 1;
    std::array<std::uint32_t, KIND_COUNT> numbers{};
    last_voucher_ = books_from_;
    for (std::int64_t i = 0; i < days; ++i) {
        Date day = books_from_.plus_days(i);
        if (day.month == 4 && day.day == 1) numbers.fill(0);  // numbering restarts every year
        auto kinds = day_kinds(day);
        DayPlan& plan = plans_[static_cast<std::size_t>(i)];
        plan.first_id = id;
        plan.first_number = numbers;
        plan.count = static_cast<std::uint16_t>(kinds.size());
        for (Kind k : kinds) ++numbers[static_cast<std::size_t>(k)];
        id += static_cast<std::uint32_t>(kinds.size());
        if (!kinds.empty()) last_voucher_ = day;
    }
}

int Company::voucher_count(Date day) const {
    if (day < books_from_ || day > ending_at_) return 0;
    return plans_[static_cast<std::size_t>(day_index(day))].count;
}

// ---------------------------------------------------------------------------
// Vouchers of a day

namespace {

struct Trade {
    Money net = 0, cgst = 0, sgst = 0, igst = 0;
    Money total() const { return net + cgst + sgst + igst; }
};

}  // namespace

std::vector<Voucher> Company::vouchers_on(Date day) const {
    std::vector<Voucher> out;
    std::vector<Kind> kinds = day_kinds(day);
    if (kinds.empty()) return out;
    const DayPlan& plan = plans_[static_cast<std::size_t>(day_index(day))];
    Rng rng(mix(seed_, 0xb00c0000 + static_cast<std::uint64_t>(day_index(day))));
    std::array<std::uint32_t, KIND_COUNT> seen{};
    out.resize(kinds.size());

    const int cash = find_ledger(Role::cash);
    const int sales_local = find_ledger(Role::sales_local), sales_inter = find_ledger(Role::sales_inter);
    const int purchase_local = find_ledger(Role::purchase_local), purchase_inter = find_ledger(Role::purchase_inter);
    const int cgst_out = find_ledger(Role::cgst_out), sgst_out = find_ledger(Role::sgst_out), igst_out = find_ledger(Role::igst_out);
    const int cgst_in = find_ledger(Role::cgst_in), sgst_in = find_ledger(Role::sgst_in), igst_in = find_ledger(Role::igst_in);
    const int salary = find_ledger(Role::salary), wages = find_ledger(Role::wages);
    const int payable = find_ledger(Role::salary_payable), interest = find_ledger(Role::income);
    const int godown_count = static_cast<int>(godowns_.size());

    auto quantity = [&](int item, int scale) -> Qty {
        int decimals = units_[static_cast<std::size_t>(items_[static_cast<std::size_t>(item)].unit)].decimals;
        if (decimals == 3) return rng.range(500, 50000) * scale;
        if (decimals == 2) return rng.range(100, 5000) * 10 * scale;
        return rng.range(1, 20) * 1000 * scale;
    };
    auto batches_for = [&](ItemLine& line) {
        const StockItem& item = items_[static_cast<std::size_t>(line.item)];
        int godown = rng.irange(0, godown_count - 1);
        int nb = static_cast<int>(item.batch_names.size());
        bool split = nb > 1 && line.qty >= 2000 && rng.chance(250);
        if (!split) {
            line.batches.push_back({godown, -1, nb ? rng.irange(0, nb - 1) : -1, line.qty, line.amount});
            return;
        }
        Qty first = line.qty / 2000 * 1000;
        Money first_amount = line.amount * first / line.qty;
        line.batches.push_back({godown, -1, 0, first, first_amount});
        line.batches.push_back({godown, -1, 1, line.qty - first, line.amount - first_amount});
    };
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
            line.item = from[(start + static_cast<std::size_t>(i) * 7) % from.size()];
            bool duplicate = false;
            for (const auto& other : v.items) duplicate = duplicate || other.item == line.item;
            if (duplicate) continue;
            const StockItem& item = items_[static_cast<std::size_t>(line.item)];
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
            t.net += value;
            tax(t, value, item.gst_rate, interstate);
            batches_for(line);
            v.items.push_back(std::move(line));
        }
    };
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
    auto tax_lines = [&](Voucher& v, const Trade& t, Money sign, bool output) {
        if (t.igst != 0) v.lines.push_back({output ? igst_out : igst_in, sign * t.igst, false, {}, {}});
        if (t.cgst != 0) v.lines.push_back({output ? cgst_out : cgst_in, sign * t.cgst, false, {}, {}});
        if (t.sgst != 0) v.lines.push_back({output ? sgst_out : sgst_in, sign * t.sgst, false, {}, {}});
    };
    auto amount = [&](std::int64_t lo, std::int64_t hi) { return rng.range(lo, hi) * 100 + (rng.chance(300) ? rng.range(1, 99) : 0); };
    auto number_text = [&](const char* prefix, std::uint32_t n) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%u", prefix, n);
        return std::string(buf);
    };
    const std::string year = ddmmyy(day);

    for (std::size_t k = 0; k < kinds.size(); ++k) {
        Voucher& v = out[k];
        v.id = plan.first_id + static_cast<std::uint32_t>(k);
        v.date = day;
        v.kind = kinds[k];
        v.type = kind_type_[static_cast<std::size_t>(v.kind)];
        v.number = plan.first_number[static_cast<std::size_t>(v.kind)] + ++seen[static_cast<std::size_t>(v.kind)];
        Trade t;
        switch (v.kind) {
            case Kind::sales:
            case Kind::sales_retail:
            case Kind::delivery_note:
            case Kind::sales_order: {
                bool retail = v.kind == Kind::sales_retail;
                v.party = retail && rng.chance(600) ? cash : rng.pick(customers_);
                const Ledger& party = ledgers_[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int sales = inter ? sales_inter : sales_local;
                item_lines(v, false, false, inter, sales, 1, finished_, t);
                bool with_tax = v.kind == Kind::sales || retail;
                if (!with_tax) t.cgst = t.sgst = t.igst = 0;
                LedgerLine p{v.party, t.total(), true, {}, {}};
                const char* prefix = v.kind == Kind::delivery_note ? "DN/" : (v.kind == Kind::sales_order ? "SO/" : (retail ? "R-" : "SI/"));
                std::string num = v.kind == Kind::sales ? "SI/" + year + "/" + std::to_string(v.number) : number_text(prefix, v.number);
                if (party.bill_wise && with_tax) p.bills.push_back({num, "New Ref", p.amount});
                v.lines.push_back(std::move(p));
                LedgerLine s{sales, -t.net, false, {}, {}};
                if (rng.chance(400)) costs(s, false);
                v.lines.push_back(std::move(s));
                tax_lines(v, t, -1, true);
                v.invoice = with_tax;
                v.reference = v.kind == Kind::delivery_note ? "SO/" + std::to_string(v.number) : "";
                v.salesman = party.salesman.empty() ? SALESMEN[0] : party.salesman;
                if (v.kind == Kind::delivery_note) v.vehicle = "KA-01-AB-" + std::to_string(rng.irange(1000, 9999));
                v.narration = "Being goods sold to " + party.name;
                if (rng.chance(300)) v.narration += "\r\nDispatched through " + std::string(TRANSPORTERS[rng.next() % 4]);
                break;
            }
            case Kind::purchase:
            case Kind::receipt_note:
            case Kind::purchase_order: {
                v.party = rng.pick(suppliers_);
                const Ledger& party = ledgers_[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int purchase = inter ? purchase_inter : purchase_local;
                std::vector<int> from = raw_;
                from.insert(from.end(), finished_.begin(), finished_.end());
                item_lines(v, true, true, inter, purchase, 3, from, t);
                if (v.kind != Kind::purchase) t.cgst = t.sgst = t.igst = 0;
                v.reference = "PB/" + std::to_string(rng.range(1000, 99999));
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
                v.party = credit ? rng.pick(customers_) : rng.pick(suppliers_);
                const Ledger& party = ledgers_[static_cast<std::size_t>(v.party)];
                bool inter = party.interstate;
                int ledger = credit ? (inter ? sales_inter : sales_local) : (inter ? purchase_inter : purchase_local);
                item_lines(v, credit, !credit, inter, ledger, 1, credit || raw_.empty() ? finished_ : raw_, t);
                Money sign = credit ? -1 : 1;  // the party's side
                LedgerLine p{v.party, sign * t.total(), true, {}, {}};
                p.bills.push_back({credit ? "SI/" + year + "/" + std::to_string(rng.irange(1, 50)) : "PB/" + std::to_string(rng.range(1000, 99999)),
                                   "Agst Ref", p.amount});
                v.lines.push_back(std::move(p));
                v.lines.push_back({ledger, -sign * t.net, false, {}, {}});
                tax_lines(v, t, -sign, credit);
                v.invoice = true;
                v.narration = credit ? "Goods returned by " + party.name : "Goods returned to " + party.name;
                break;
            }
            case Kind::payment:
            case Kind::cash_payment: {
                bool to_supplier = v.kind == Kind::payment && rng.chance(500);
                int from = v.kind == Kind::cash_payment ? cash : rng.pick(banks_);
                Money a = to_supplier ? amount(50000, 1200000) : amount(500, 40000);
                if (to_supplier) {
                    v.party = rng.pick(suppliers_);
                    LedgerLine p{v.party, a, true, {}, {}};
                    int form = rng.irange(0, 9);
                    const Ledger& party = ledgers_[static_cast<std::size_t>(v.party)];
                    if (form < 5 && !party.bills.empty()) {
                        p.bills.push_back({party.bills.front().name, "Agst Ref", a});
                    } else if (form < 8) {
                        p.bills.push_back({"PB/" + std::to_string(rng.range(1000, 99999)), "Agst Ref", a});
                    } else {
                        p.bills.push_back({"", "On Account", a});
                    }
                    v.lines.push_back(std::move(p));
                    v.narration = "Paid to " + party.name + " by cheque no. " + std::to_string(rng.range(100000, 999999)) +
                                  "\r\nDrawn on " + ledgers_[static_cast<std::size_t>(from)].name;
                } else {
                    int expense = rng.pick(expenses_);
                    LedgerLine e{expense, a, false, {}, {}};
                    if (rng.chance(600)) costs(e, false);
                    v.lines.push_back(std::move(e));
                    v.narration = "Paid ₹" + std::to_string(a / 100) + " towards " + ledgers_[static_cast<std::size_t>(expense)].name;
                }
                v.party = v.party < 0 ? from : v.party;
                v.lines.push_back({from, -a, false, {}, {}});
                v.post_dated = v.kind == Kind::payment && rng.chance(80);
                break;
            }
            case Kind::receipt: {
                bool cash_in = rng.chance(200);
                int to = cash_in ? cash : rng.pick(banks_);
                Money a = amount(20000, 500000);
                if (rng.chance(80)) {
                    v.lines.push_back({to, a, false, {}, {}});
                    v.lines.push_back({interest, -a, false, {}, {}});
                    v.party = to;
                    v.narration = "Interest received";
                } else {
                    v.party = rng.pick(customers_);
                    const Ledger& party = ledgers_[static_cast<std::size_t>(v.party)];
                    v.lines.push_back({to, a, false, {}, {}});
                    LedgerLine p{v.party, -a, true, {}, {}};
                    int form = rng.irange(0, 9);
                    if (form < 5 && !party.bills.empty()) {
                        p.bills.push_back({party.bills.front().name, "Agst Ref", -a});
                    } else if (form < 7) {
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
                int bank = rng.pick(banks_);
                Money a = amount(5000, 100000);
                bool deposit = rng.chance(600);
                v.lines.push_back({deposit ? bank : cash, a, false, {}, {}});
                v.lines.push_back({deposit ? cash : bank, -a, false, {}, {}});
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
                    LedgerLine e{rng.pick(expenses_), a, false, {}, {}};
                    if (rng.chance(300)) costs(e, false);
                    v.lines.push_back(std::move(e));
                    total += a;
                }
                int other = rng.chance(500) ? payable : rng.pick(suppliers_);
                v.lines.push_back({other, -total, other != payable, {}, {}});
                if (other != payable) v.lines.back().bills.push_back({"", "On Account", -total});
                v.narration = v.kind == Kind::memorandum ? "Provisional entry, to be confirmed" : "Being expenses booked";
                break;
            }
            case Kind::salary_journal: {
                Money s = amount(20000, 200000), w = amount(10000, 80000);
                LedgerLine sl{salary, s, false, {}, {}};
                costs(sl, true);
                v.lines.push_back(std::move(sl));
                v.lines.push_back({wages, w, false, {}, {}});
                v.lines.push_back({payable, -(s + w), false, {}, {}});
                v.narration = "Salary and wages for the month\r\nas per attendance register";
                break;
            }
            case Kind::stock_journal: {
                // A transfer between godowns: the same quantity leaves one and enters another.
                int item = rng.pick(finished_);
                const StockItem& it = items_[static_cast<std::size_t>(item)];
                ItemLine out_line;
                out_line.item = item;
                out_line.qty = out_line.billed = quantity(item, 1);
                out_line.rate = it.cost;
                Money value = line_value(out_line.qty, it.cost);
                out_line.amount = -value;
                out_line.gst = false;
                int from = rng.irange(0, godown_count - 1);
                int to = godown_count > 1 ? (from + 1 + rng.irange(0, godown_count - 2)) % godown_count : from;
                int nb = static_cast<int>(it.batch_names.size());
                int batch = nb ? rng.irange(0, nb - 1) : -1;
                out_line.batches.push_back({from, to, batch, out_line.qty, out_line.amount});
                ItemLine in_line = out_line;
                in_line.inward = true;
                in_line.amount = value;
                in_line.batches = {{to, -1, batch, in_line.qty, value}};
                v.items_out.push_back(std::move(out_line));
                v.items_in.push_back(std::move(in_line));
                v.narration = "Stock transferred from " + godowns_[static_cast<std::size_t>(from)].name + " to " +
                              godowns_[static_cast<std::size_t>(to)].name;
                break;
            }
            case Kind::manufacturing: {
                // Raw materials consumed, a finished item produced at their value.
                Money consumed = 0;
                int n = std::min<int>(2, static_cast<int>(raw_.size()));
                for (int i = 0; i < n; ++i) {
                    ItemLine line;
                    line.item = raw_[(static_cast<std::size_t>(rng.next() % raw_.size()) + static_cast<std::size_t>(i)) % raw_.size()];
                    bool duplicate = false;
                    for (const auto& other : v.items_out) duplicate = duplicate || other.item == line.item;
                    if (duplicate) continue;
                    const StockItem& it = items_[static_cast<std::size_t>(line.item)];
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
                made.item = rng.pick(finished_);
                made.inward = true;
                made.qty = made.billed = quantity(made.item, 1);
                made.rate = made.qty ? div_round(consumed * 1000, made.qty) : 0;
                made.amount = consumed;
                made.gst = false;
                int nb = static_cast<int>(items_[static_cast<std::size_t>(made.item)].batch_names.size());
                made.batches.push_back({0, -1, nb ? 0 : -1, made.qty, consumed});
                v.items_in.push_back(std::move(made));
                v.narration = "Production of " + items_[static_cast<std::size_t>(v.items_in.back().item)].name;
                break;
            }
        }
        // A few vouchers are optional (memoranda of intent) or cancelled (Tally keeps the
        // number and date but drops every line).
        if (v.kind != Kind::stock_journal && v.kind != Kind::manufacturing && rng.chance(10)) v.optional = true;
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

// ---------------------------------------------------------------------------
// Balances

void Company::count(const Voucher& v, Movements& into) const {
    if (v.optional || v.cancelled) return;
    if (posts_ledgers(v.kind)) {
        for (const auto& line : v.lines) into.ledger[static_cast<std::size_t>(line.ledger)] += line.amount;
    }
    if (posts_stock(v.kind)) {
        auto add = [&](const std::vector<ItemLine>& lines) {
            for (const auto& line : lines) into.item[static_cast<std::size_t>(line.item)] += line.inward ? line.qty : -line.qty;
        };
        add(v.items);
        add(v.items_in);
        add(v.items_out);
    }
}

const Movements& Company::month_movements(int month) const {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        auto it = month_cache_.find(month);
        if (it != month_cache_.end()) return *it->second;
    }
    auto m = std::make_unique<Movements>();
    m->ledger.assign(ledgers_.size(), 0);
    m->item.assign(items_.size(), 0);
    Date first = month_start(books_from_, month);
    for (Date d = first; d.month == first.month && d <= ending_at_; d = d.plus_days(1)) {
        for (const auto& v : vouchers_on(d)) count(v, *m);
    }
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto [it, inserted] = month_cache_.emplace(month, std::move(m));
    return *it->second;
}

Movements Company::movements_through(Date day) const {
    Movements total;
    total.ledger.assign(ledgers_.size(), 0);
    total.item.assign(items_.size(), 0);
    if (day < books_from_) return total;
    if (day > ending_at_) day = ending_at_;
    int last = month_number(books_from_, day);
    for (int m = 0; m < last; ++m) total.add(month_movements(m));
    if (day == day.month_end() || day == ending_at_) {
        total.add(month_movements(last));
    } else {
        for (Date d{day.year, day.month, 1}; d <= day; d = d.plus_days(1)) {
            for (const auto& v : vouchers_on(d)) count(v, total);
        }
    }
    return total;
}

Money Company::stock_value(int item, Qty qty) const {
    return line_value(qty, items_[static_cast<std::size_t>(item)].cost);
}

std::vector<Qty> Company::item_closing(Date day) const {
    Movements m = movements_through(day);
    std::vector<Qty> out(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) out[i] = items_[i].opening + m.item[i];
    return out;
}

std::vector<Money> Company::ledger_closing(Date day) const {
    Movements m = movements_through(day);
    std::vector<Money> out(ledgers_.size());
    Money revenue = 0;
    for (std::size_t i = 0; i < ledgers_.size(); ++i) {
        out[i] = ledgers_[i].opening + m.ledger[i];
        int g = ledgers_[i].group;
        if (g >= 0 && groups_[static_cast<std::size_t>(g)].is_revenue) revenue += m.ledger[i];
    }
    for (std::size_t i = 0; i < ledgers_.size(); ++i) {
        // Tally's profit and loss account carries the period's result.
        if (ledgers_[i].role == Role::profit_loss) out[i] = ledgers_[i].opening + revenue;
        // Stock kept outside the accounts: the Stock-in-Hand ledger shows the stock's value.
        if (ledgers_[i].role == Role::stock && !stock_in_accounts_) {
            Money value = 0;
            for (std::size_t j = 0; j < items_.size(); ++j)
                value += stock_value(static_cast<int>(j), items_[j].opening + m.item[j]);
            out[i] = value;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

Books::Books(const Options& options) : options_(options) {
    int n = std::max(1, options.companies);
    for (int i = 0; i < n; ++i) companies_.push_back(std::make_unique<Company>(options_, i));
    foreign_guid_ = make_guid(mix(options.seed, 0xf0e1));
}

const Company* Books::find(std::string_view name) const {
    for (const auto& c : companies_)
        if (c->name() == name) return c.get();
    return nullptr;
}

}  // namespace orvane::sim
