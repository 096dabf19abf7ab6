// The generated books of the simulated companies: masters, a plan of how many vouchers of
// each kind fall on every day, and the vouchers of any day, generated on demand from a seed
// of that day alone. Nothing here knows about XML or HTTP.
//
// Money is held in paise and quantities in thousandths of a unit, as 64-bit integers: exact,
// and much cheaper than a decimal type on the path that produces hundreds of megabytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/values/date.h"

namespace orvane::sim {

using Money = std::int64_t;  // paise, debit positive
using Qty = std::int64_t;    // thousandths of a unit, inward positive

struct Options {
    std::uint64_t seed = 7;
    int companies = 1;
    int start_year = 2024;      // books begin on 1 April of this year
    int years = 1;              // financial years of books
    int vouchers_per_day = 20;  // average over the days of a week
    int ledgers = 60;           // ledgers in all, including the fixed ones (at least about 30)
    int stock_items = 40;       // 0: no inventory (no units, stock groups or categories)
    int godowns = 3;            // at least one, Tally's Main Location
    int batches = 2;            // batches of each batch-tracked stock item
    // false: stock is kept outside the accounts, and the Stock-in-Hand ledger closes at the
    // value of the closing stock instead of at its opening plus its voucher lines.
    bool stock_in_accounts = true;
    // No voucher after this day (the books end before the period end).
    std::optional<Date> through;
    // Names of the companies; missing ones get generated names.
    std::vector<std::string> company_names;
    // Collection answers end with one empty object of the requested type, as Tally's do.
    bool empty_object = true;
};

// The kinds of voucher generated; each has its voucher type (possibly a type of the user's).
enum class Kind : std::uint8_t {
    sales,
    sales_retail,  // user type under Sales
    purchase,
    payment,
    cash_payment,  // user type under Payment
    receipt,
    journal,
    salary_journal,  // user type under Journal
    contra,
    credit_note,
    debit_note,
    delivery_note,
    receipt_note,
    sales_order,
    purchase_order,
    stock_journal,
    manufacturing,  // user type under Stock Journal
    memorandum,
};
inline constexpr int KIND_COUNT = 18;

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

// ---------------------------------------------------------------------------
// Vouchers

struct BillAllocation {
    std::string name;
    const char* type = "New Ref";
    Money amount = 0;
};
struct CostAllocation {
    int centre = 0;
    Money amount = 0;
};
struct LedgerLine {
    int ledger = 0;
    Money amount = 0;  // debit positive
    bool party = false;
    std::vector<BillAllocation> bills;
    std::vector<CostAllocation> costs;
};
struct BatchLine {
    int godown = 0;
    int destination = -1;  // another godown on a transfer
    int batch = -1;        // index into the item's batch names; -1 for "Primary Batch"
    Qty qty = 0;
    Money amount = 0;
};
struct ItemLine {
    int item = 0;
    bool inward = false;
    Qty qty = 0;     // without sign
    Qty billed = 0;  // without sign
    Money rate = 0;  // paise per unit
    int discount = 0;
    Money amount = 0;  // debit positive: an inward line's value is positive
    int ledger = -1;   // accounting allocation
    bool interstate = false;
    bool gst = true;
    std::vector<BatchLine> batches;
};

struct Voucher {
    std::uint32_t id = 0;  // master id; the GUID ends with it
    Date date;
    Kind kind = Kind::journal;
    int type = 0;  // index into voucher types
    std::uint32_t number = 0;
    std::string reference;
    int party = -1;
    std::string narration;
    bool optional = false, cancelled = false, post_dated = false, invoice = false;
    std::vector<LedgerLine> lines;
    std::vector<ItemLine> items;      // ALLINVENTORYENTRIES.LIST
    std::vector<ItemLine> items_in;   // INVENTORYENTRIESIN.LIST
    std::vector<ItemLine> items_out;  // INVENTORYENTRIESOUT.LIST
    std::string salesman, vehicle;    // add-on fields
};

// Whether Tally posts the voucher's ledger lines to the ledgers, and its item lines to stock.
bool posts_ledgers(Kind kind);
bool posts_stock(Kind kind);
const char* kind_type_name(Kind kind);

// Balances of every ledger and stock item, as movements since the books began.
struct Movements {
    std::vector<Money> ledger;
    std::vector<Qty> item;
    void add(const Movements& other);
};

class Company {
public:
    Company(const Options& options, int index);

    int index() const { return index_; }
    const std::string& name() const { return name_; }
    const std::string& guid() const { return guid_; }
    Date books_from() const { return books_from_; }
    Date ending_at() const { return ending_at_; }         // the last day of the last year
    Date last_voucher_date() const { return last_voucher_; }
    const std::string& state() const { return state_; }
    bool stock_in_accounts() const { return stock_in_accounts_; }

    const std::vector<Group>& groups() const { return groups_; }
    const std::vector<Ledger>& ledgers() const { return ledgers_; }
    const std::vector<VoucherType>& voucher_types() const { return voucher_types_; }
    const std::vector<CostCentre>& cost_centres() const { return cost_centres_; }
    const std::vector<SimpleMaster>& godowns() const { return godowns_; }
    const std::vector<Unit>& units() const { return units_; }
    const std::vector<SimpleMaster>& stock_groups() const { return stock_groups_; }
    const std::vector<SimpleMaster>& stock_categories() const { return stock_categories_; }
    const std::vector<StockItem>& stock_items() const { return items_; }

    // The vouchers dated on that day, in the order Tally lists them; none outside the books.
    std::vector<Voucher> vouchers_on(Date day) const;
    // Number of vouchers on that day.
    int voucher_count(Date day) const;

    // Movements of ledgers and stock items from the books' start up to and including `day`.
    Movements movements_through(Date day) const;
    // Closing balance (debit positive) of every ledger and closing quantity of every stock
    // item as of `day`, as Tally reports them.
    std::vector<Money> ledger_closing(Date day) const;
    std::vector<Qty> item_closing(Date day) const;
    // Value of a quantity of an item at its valuation rate.
    Money stock_value(int item, Qty qty) const;
    std::uint32_t max_alter_id() const { return next_id_; }

private:
    struct DayPlan {
        std::uint32_t first_id = 0;  // master id of the day's first voucher
        std::array<std::uint32_t, KIND_COUNT> first_number{};  // per kind, within the year
        std::uint16_t count = 0;
    };

    void make_groups();
    void make_ledgers(const Options& options);
    void make_inventory(const Options& options);
    void make_voucher_types();
    void make_plans(const Options& options);
    std::vector<Kind> day_kinds(Date day) const;
    Kind possible(Kind kind) const;
    std::int64_t day_index(Date day) const { return day.days() - books_from_.days(); }
    int find_ledger(Role role, int nth = 0) const;
    const Movements& month_movements(int month) const;
    void count(const Voucher& voucher, Movements& into) const;

    int index_;
    std::uint64_t seed_;
    std::string name_, guid_, state_;
    Date books_from_, ending_at_, last_voucher_;
    std::optional<Date> through_;
    bool stock_in_accounts_;
    int vouchers_per_day_;
    std::uint32_t next_id_ = 1;

    std::vector<Group> groups_;
    std::vector<Ledger> ledgers_;
    std::vector<VoucherType> voucher_types_;
    std::array<int, KIND_COUNT> kind_type_{};
    std::vector<CostCentre> cost_centres_;
    std::vector<SimpleMaster> godowns_;
    std::vector<Unit> units_;
    std::vector<SimpleMaster> stock_groups_;
    std::vector<SimpleMaster> stock_categories_;
    std::vector<StockItem> items_;
    std::vector<int> customers_, suppliers_, expenses_, banks_, finished_, raw_;
    std::vector<DayPlan> plans_;

    // Movements per month of the books, made on first use and kept (small: one number per
    // ledger and item and month).
    mutable std::mutex cache_mutex_;
    mutable std::map<int, std::unique_ptr<Movements>> month_cache_;
};

// All companies of a simulator.
class Books {
public:
    explicit Books(const Options& options);
    const Options& options() const { return options_; }
    const std::vector<std::unique_ptr<Company>>& companies() const { return companies_; }
    // Exact name; null when no such company is loaded.
    const Company* find(std::string_view name) const;
    // A GUID of a company that is not loaded (for the fault that sends another company's GUIDs).
    const std::string& foreign_guid() const { return foreign_guid_; }

private:
    Options options_;
    std::vector<std::unique_ptr<Company>> companies_;
    std::string foreign_guid_;
};

// The company GUID made from a seed: a UUID-like text.
std::string make_guid(std::uint64_t seed);

}  // namespace orvane::sim
