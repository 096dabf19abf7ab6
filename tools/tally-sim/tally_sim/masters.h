// The masters of one generated company: groups, ledgers with their GST registrations,
// addresses and opening bills, voucher types, cost centres, and the inventory (units,
// godowns, stock groups and categories, stock items with their batches), all with the master
// ids they are exported with. Made once, when the books are loaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/kinds.h"
#include "tally_sim/money.h"
#include "tally_sim/options.h"

namespace orvane::sim {

struct Group {
    std::string name;
    std::string parent;  // "" for a top group (Primary)
    bool reserved = false;
    bool parent_reserved = false;
    bool is_revenue = false, deemed_positive = false, affects_gross_profit = false;
    int parent_index = -1;
    std::uint32_t id = 0;
};

struct GstRegistration {
    Date from;
    std::string gstin, type;
};
struct Mailing {
    Date from;
    std::string address, state, pincode, country;
};
struct OpeningBill {
    std::string name;
    Date date;
    Money amount = 0;
    int credit_days = 0;
    bool advance = false;
};

enum class Role : std::uint8_t {
    other, profit_loss, cash, bank, capital, customer, supplier, sales_local, sales_inter,
    purchase_local, purchase_inter, cgst_out, sgst_out, igst_out, cgst_in, sgst_in, igst_in,
    expense, salary, wages, salary_payable, stock, income, round_off,
};

struct Ledger {
    std::string name;
    int group = -1;  // index into groups; -1 for Profit & Loss A/c (under Primary)
    Role role = Role::other;
    std::uint32_t id = 0;
    std::uint32_t alter = 0;  // alteration id once edited; 0: as made (the master id)
    Money opening = 0;
    bool bill_wise = false;
    bool reserved = false;
    std::string party_gstin, state;
    std::vector<GstRegistration> gst;
    std::vector<Mailing> mailing;
    std::vector<OpeningBill> bills;
    bool interstate = false;
    std::string salesman;  // add-on field
};

struct VoucherType {
    std::string name, parent;
    bool reserved = false;  // predefined by Tally: its own parent
    bool active = true;
    std::uint32_t id = 0;
};

struct CostCentre {
    std::string name, parent, category;
    std::uint32_t id = 0;
};

struct SimpleMaster {  // godowns, stock groups, stock categories
    std::string name, parent;
    bool reserved = false;
    bool parent_reserved = false;
    std::uint32_t id = 0;
};

struct Unit {
    std::string name, formal, uqc;
    int decimals = 0;
    std::uint32_t id = 0;
};

struct DatedCode {
    Date from;
    std::string code;
};

struct OpeningBatch {
    int godown = 0;
    std::string batch;
    Qty qty = 0;
    Money value = 0;
};

struct StockItem {
    std::string name;
    int group = 0, category = 0, unit = 0;
    std::uint32_t id = 0;
    std::uint32_t alter = 0;  // alteration id once edited; 0: as made (the master id)
    std::vector<DatedCode> hsn, gst_hsn;
    int gst_rate = 18;   // whole percent
    Money cost = 0;      // paise per unit: the opening rate and the valuation rate
    Money price = 0;     // paise per unit when sold
    Qty opening = 0;
    Money opening_value = 0;
    std::vector<std::string> batch_names;  // empty: not batch-tracked ("Primary Batch")
    std::vector<OpeningBatch> opening_batches;
    bool raw_material = false;
};

struct Masters {
    std::vector<Group> groups;
    std::vector<Ledger> ledgers;
    std::vector<VoucherType> voucher_types;
    std::vector<CostCentre> cost_centres;
    std::vector<SimpleMaster> godowns;
    std::vector<Unit> units;
    std::vector<SimpleMaster> stock_groups;
    std::vector<SimpleMaster> stock_categories;
    std::vector<StockItem> items;
    // The voucher type (index into voucher_types) of each kind.
    std::array<int, KIND_COUNT> kind_type{};
    // Indexes of the ledgers and items the vouchers draw from: parties, expense and bank
    // ledgers; items that are traded or made (finished) and raw materials.
    std::vector<int> customers, suppliers, expenses, banks, finished, raw;

    // The nth ledger of a role (index into ledgers), or -1.
    int find_ledger(Role role, int nth = 0) const;
};

// The masters of a company whose books start on `books_from` and whose own state is
// `state`, drawn from `seed` (the company's).
Masters make_masters(const Options& options, std::uint64_t seed, Date books_from, const std::string& state);

}  // namespace orvane::sim
