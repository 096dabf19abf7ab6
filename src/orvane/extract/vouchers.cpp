// Vouchers: the fields fetched, base voucher types, and the rows of the six voucher tables.
//
// This is the hot path of an export: a month of vouchers is hundreds of megabytes of XML.
// Each voucher element is walked once: one scan of its children picks its fields and lists,
// one scan of each line's children picks the line's fields and sub-lists, and the rows are
// built from what was picked. The scratch vectors live for the whole call, so a voucher
// costs no allocations beyond its rows.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/extract/convert.h"
#include "orvane/extract/row_build.h"
#include "orvane/extract/vouchers.h"
#include "orvane/text/trim.h"

namespace orvane::extract {

namespace {

// Names for the FETCH text, whose order carries no meaning here. The answer's tags are matched
// separately through VOUCHER_TAGS, so a new field needs an entry in both lists and a slot.
constexpr std::string_view VOUCHER_FIELDS[] = {
    "GUID",        "MasterID",  "AlterID",     "Date",        "VoucherTypeName",
    "VoucherNumber", "Reference", "PartyLedgerName", "PartyGSTIN", "PlaceOfSupply",
    "Narration",   "IsOptional", "IsCancelled", "IsPostDated", "IsInvoice",
};

constexpr std::string_view LEDGER_LINE[] = {
    "LedgerName",
    "Amount",
    "IsPartyLedger",
    "BillAllocations.Name",
    "BillAllocations.BillType",
    "BillAllocations.Amount",
    "CategoryAllocations.Category",
    "CategoryAllocations.CostCentreAllocations.Name",
    "CategoryAllocations.CostCentreAllocations.Amount",
};

// voucher_fetch repeats these fields for each list of ITEM_LISTS, so one more entry here adds
// three to the FETCH text.
constexpr std::string_view ITEM_LINE[] = {
    "StockItemName",
    "ActualQty",
    "BilledQty",
    "Rate",
    "Discount",
    "Amount",
    "IsDeemedPositive",
    "GSTHSNName",
    "RateDetails.GSTRateDutyHead",
    "RateDetails.GSTRate",
    "AccountingAllocations.LedgerName",
    "BatchAllocations.GodownName",
    "BatchAllocations.DestinationGodownName",
    "BatchAllocations.BatchName",
    "BatchAllocations.ActualQty",
    "BatchAllocations.Amount",
};

constexpr std::string_view ITEM_LISTS[] = {"AllInventoryEntries", "InventoryEntriesIn", "InventoryEntriesOut"};

// Line fields get their list as a prefix, as in "InventoryEntriesIn.BatchAllocations.Amount". With
// 15 voucher fields, 9 ledger line fields and 16 item fields in 3 lists, the text names 15 + 9 +
// 48 = 72 fields.
std::string voucher_fetch() {
    std::vector<std::string> fields(std::begin(VOUCHER_FIELDS), std::end(VOUCHER_FIELDS));
    for (std::string_view f : LEDGER_LINE) fields.push_back("AllLedgerEntries." + std::string(f));
    for (std::string_view list : ITEM_LISTS) {
        for (std::string_view f : ITEM_LINE) fields.push_back(std::string(list) + "." + std::string(f));
    }
    std::string out;
    for (const std::string& f : fields) {
        if (!out.empty()) out += ", ";
        out += f;
    }
    return out;
}

// The slot of a tag among a few wanted tags, or -1. A linear scan that compares lengths
// first: the lists are short and most tags differ in length, which beats hashing every tag.
template <std::size_t N>
int slot_of(std::string_view tag, const std::string_view (&tags)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (tags[i].size() == tag.size() && tags[i] == tag) return static_cast<int>(i);
    }
    return -1;
}

// The trimmed text of a picked child ("" when none was picked).
std::string_view trimmed(const Element* e) { return e ? text::trim(e->text) : std::string_view{}; }

// Exactly "Yes" after trimming; a missing child, an empty text or another spelling such as "YES"
// counts as no.
bool yes(const Element* e) { return trimmed(e) == "Yes"; }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// --- the voucher's own children

enum VoucherSlot {
    // The slots are the indexes of VOUCHER_TAGS, because slot_of returns a position in that array.
    // Both must change together and in the same order, as must the other slot enums and their tag
    // arrays below.
    V_GUID,
    V_MASTERID,
    V_ALTERID,
    V_DATE,
    V_VOUCHERTYPENAME,
    V_VOUCHERNUMBER,
    V_REFERENCE,
    V_PARTYLEDGERNAME,
    V_PARTYGSTIN,
    V_PLACEOFSUPPLY,
    V_NARRATION,
    V_ISOPTIONAL,
    V_ISCANCELLED,
    V_ISPOSTDATED,
    V_ISINVOICE,
    // Both the number of plain fields, which sizes the array given to pick, and the first list
    // slot. A new plain field goes above it, and its tag before the first ".LIST" tag; otherwise
    // pick would treat the field as a list or keep one child of a list.
    V_FIELDS,  // the lists follow
    V_LEDGERS = V_FIELDS,
    V_ALL_ITEMS,
    V_ITEMS_IN,
    V_ITEMS_OUT,
};

constexpr std::string_view VOUCHER_TAGS[] = {
    "GUID",       "MASTERID",    "ALTERID",     "DATE",      "VOUCHERTYPENAME",
    "VOUCHERNUMBER", "REFERENCE", "PARTYLEDGERNAME", "PARTYGSTIN", "PLACEOFSUPPLY",
    "NARRATION",  "ISOPTIONAL",  "ISCANCELLED", "ISPOSTDATED", "ISINVOICE",
    "ALLLEDGERENTRIES.LIST", "ALLINVENTORYENTRIES.LIST", "INVENTORYENTRIESIN.LIST", "INVENTORYENTRIESOUT.LIST",
};

// --- a ledger line

enum LedgerSlot { L_LEDGERNAME, L_AMOUNT, L_ISPARTYLEDGER, L_BILLS, L_CATEGORIES };
// L_BILLS is 3, the count of the plain tags before the lists, and sizes the array of picked fields
// in add_ledger_lines.
constexpr std::string_view LEDGER_TAGS[] = {"LEDGERNAME", "AMOUNT", "ISPARTYLEDGER", "BILLALLOCATIONS.LIST",
                                            "CATEGORYALLOCATIONS.LIST"};

enum BillSlot { B_NAME, B_BILLTYPE, B_AMOUNT };
constexpr std::string_view BILL_TAGS[] = {"NAME", "BILLTYPE", "AMOUNT"};

enum CategorySlot { C_CATEGORY, C_CENTRES };
constexpr std::string_view CATEGORY_TAGS[] = {"CATEGORY", "COSTCENTREALLOCATIONS.LIST"};

enum CentreSlot { CC_NAME, CC_AMOUNT };
constexpr std::string_view CENTRE_TAGS[] = {"NAME", "AMOUNT"};

// --- an inventory line

enum ItemSlot {
    I_STOCKITEMNAME,
    I_ISDEEMEDPOSITIVE,
    I_ACTUALQTY,
    I_BILLEDQTY,
    I_RATE,
    I_DISCOUNT,
    I_AMOUNT,
    I_GSTHSNNAME,
    // Plays the part of V_FIELDS for an inventory line: it sizes ItemLine::f and starts the list
    // slots.
    I_FIELDS,  // the lists follow
    I_ACCOUNTING = I_FIELDS,
    I_RATEDETAILS,
    I_BATCHES,
};
constexpr std::string_view ITEM_TAGS[] = {
    "STOCKITEMNAME", "ISDEEMEDPOSITIVE", "ACTUALQTY", "BILLEDQTY", "RATE", "DISCOUNT", "AMOUNT", "GSTHSNNAME",
    "ACCOUNTINGALLOCATIONS.LIST", "RATEDETAILS.LIST", "BATCHALLOCATIONS.LIST",
};

enum BatchSlot { BA_GODOWNNAME, BA_DESTINATIONGODOWNNAME, BA_BATCHNAME, BA_ACTUALQTY, BA_AMOUNT };
constexpr std::string_view BATCH_TAGS[] = {"GODOWNNAME", "DESTINATIONGODOWNNAME", "BATCHNAME", "ACTUALQTY",
                                           "AMOUNT"};

// Serves ledger lines that are merely counted as well as the accounting allocations of an
// inventory line.
constexpr std::string_view LEDGERNAME_TAG[] = {"LEDGERNAME"};

enum RateSlot { R_DUTYHEAD, R_RATE };
constexpr std::string_view RATE_TAGS[] = {"GSTRATEDUTYHEAD", "GSTRATE"};

// First child per slot, for the slots below `fields`; children of list slots are handed to
// `on_list(slot, child)` in document order.
template <std::size_t N, std::size_t F, class OnList>
void pick(const Element& e, const std::string_view (&tags)[N], std::array<const Element*, F>& first,
          OnList&& on_list) {
    // Callers reuse the array from one element to the next, so a field missing here would
    // otherwise keep the pointer of the previous element.
    first.fill(nullptr);
    for (const Element& child : e.children) {
        int slot = slot_of(child.tag, tags);
        if (slot < 0) continue;
        // F, the size of `first`, divides fields from lists. For LEDGER_TAGS with F = 3, AMOUNT
        // (slot 1) is kept in the array and BILLALLOCATIONS.LIST (slot 3) goes to on_list. A
        // repeated plain field keeps its first child.
        if (static_cast<std::size_t>(slot) < F) {
            if (!first[static_cast<std::size_t>(slot)]) first[static_cast<std::size_t>(slot)] = &child;
        } else {
            on_list(slot, child);
        }
    }
}

template <std::size_t N, std::size_t F>
void pick(const Element& e, const std::string_view (&tags)[N], std::array<const Element*, F>& first) {
    // For tag sets without lists: F should equal N, since a child with a slot at or beyond F is
    // dropped here.
    pick(e, tags, first, [](int, const Element&) {});
}

// The GST rate of a line from its rate detail entries: a later entry of a duty head
// replaces an earlier one; IGST when present and not zero, else CGST plus SGST/UTGST.
// The text of the first rate that did not read comes with it.
template <class Range>
Read<Decimal> gst_rate_of(const Range& rate_details) {
    // IGST 18 gives 18 whatever the other heads say; IGST 0 or absent with CGST 9 and SGST/UTGST 9
    // gives 9 + 9 = 18.
    std::optional<Decimal> igst;
    Decimal cgst, sgst;
    std::string_view unread;
    std::array<const Element*, 2> f{};
    auto rate_of = [&](const Element* e) {
        Read<Decimal> r = read_number(trimmed(e));
        // Keeps the first text that did not read, even if a later entry of the same duty head
        // replaces its value.
        if (unread.empty()) unread = r.unread;
        return r.value;
    };
    for (const Element* entry : rate_details) {
        pick(*entry, RATE_TAGS, f);
        std::string_view head = trimmed(f[R_DUTYHEAD]);
        if (head == "IGST") {
            igst = rate_of(f[R_RATE]);
        } else if (head == "CGST") {
            cgst = rate_of(f[R_RATE]);
        } else if (head == "SGST/UTGST") {
            sgst = rate_of(f[R_RATE]);
        }
    }
    Decimal total = igst && !igst->is_zero() ? *igst : cgst + sgst;
    return {total.rounded(CENT), unread};
}

// A picked inventory line; its sub-lists are ranges of the shared scratch vectors.
struct ItemLine {
    std::array<const Element*, I_FIELDS> f;
    std::string_view ledger;
    // Indexes rather than pointers, because the vectors may reallocate while later lines are still
    // being picked. The end is exclusive; a line without rates or batches has equal bounds.
    std::uint32_t rates_begin, rates_end, batches_begin, batches_end;
};

template <class T>
struct Span {
    // Just enough of a range for the loop in gst_rate_of; b equals e for a line without rate
    // details.
    const T* b;
    const T* e;
    const T* begin() const { return b; }
    const T* end() const { return e; }
};

// Turns one voucher element at a time into rows of the six tables. Call add for each voucher and
// finish once after the last. The builder holds views of the company name and the type mapping and
// a reference to the output, so all three must outlive it.
class VoucherBuilder {
public:
    VoucherBuilder(std::string_view company, const TypeMapping& base_types, VoucherRows& out, Unread* unread)
        : company_(company), out_(out), unread_(unread) {
        base_.reserve(base_types.size());
        // The map's keys and values are views into base_types, so no strings are copied per type.
        // try_emplace keeps the first entry if a type is listed twice.
        for (const auto& [type, base] : base_types) base_.try_emplace(type, base);
    }

    void add(const Element& voucher) {
        // The vectors hold pointers into the previous voucher's element, which is no longer valid
        // once the source has moved on.
        ledger_entries_.clear();
        all_items_.clear();
        items_in_.clear();
        items_out_.clear();
        std::array<const Element*, V_FIELDS> v;
        pick(voucher, VOUCHER_TAGS, v, [&](int slot, const Element& child) {
            switch (slot) {
                case V_LEDGERS: ledger_entries_.push_back(&child); break;
                case V_ALL_ITEMS: all_items_.push_back(&child); break;
                case V_ITEMS_IN: items_in_.push_back(&child); break;
                case V_ITEMS_OUT: items_out_.push_back(&child); break;
                default: break;
            }
        });

        guid_ = trimmed(v[V_GUID]);
        // A voucher without a GUID gives no rows and is not counted; an optional one gives no rows
        // either but is counted for the report.
        if (guid_.empty()) return;
        if (yes(v[V_ISOPTIONAL])) {
            ++optional_skipped_;
            return;
        }
        Read<Date> date = read_date(trimmed(v[V_DATE]));
        date_ = date.value;
        type_ = trimmed(v[V_VOUCHERTYPENAME]);
        auto base = base_.find(type_);
        // A type absent from the mapping is taken as its own base, so a plain "Sales Order" is
        // still recognised by the lists of skipped types.
        base_type_ = base == base_.end() ? type_ : std::string_view(base->second);

        Decimal debit_total = Decimal::from_int(0, CENT);
        // The lines go before the voucher's own row because that row stores the debit total they
        // add up. It stays 0 for a type whose ledger lines are skipped.
        add_ledger_lines(debit_total);
        add_inventory_lines();

        // The numbers used with `tables` in this class must follow the order of VOUCHER_TABLES,
        // since VoucherRows::rows finds a table by its position there.
        Rows& rows = out_.tables[0];
        // The values go in by position, so their order has to be the column order of the vouchers
        // table.
        rows.push_back(detail::make_row(
            vouchers_t_, unread_, company_, guid_, read_int(trimmed(v[V_MASTERID])), read_int(trimmed(v[V_ALTERID])),
            date, type_, base_type_, trimmed(v[V_VOUCHERNUMBER]), trimmed(v[V_REFERENCE]), trimmed(v[V_PARTYLEDGERNAME]),
            trimmed(v[V_PARTYGSTIN]), trimmed(v[V_PLACEOFSUPPLY]), trimmed(v[V_NARRATION]),
            std::int64_t{yes(v[V_ISINVOICE])}, std::int64_t{yes(v[V_ISCANCELLED])},
            std::int64_t{yes(v[V_ISPOSTDATED])}, debit_total));
    }

    void finish() {
        auto report = [&](const char* counter, std::int64_t n) {
            // Counters of zero are left out, so a missing key means that nothing was counted.
            if (n > 0) out_.counters[counter] = n;
        };
        report("optional_skipped", optional_skipped_);
        report("non_accounting_ledger_lines_skipped", ledger_lines_skipped_);
        report("vouchers_items_in_all_list", items_in_all_list_);
        report("vouchers_items_in_in_out_lists", items_in_in_out_lists_);
        report("order_item_lines_skipped", item_lines_skipped_);
    }

private:
    // A row of a line table: the voucher head, then the line's own values. The head's date
    // is counted, when it did not read, by the voucher's own row.
    template <class... Values>
    void push(Rows& rows, const Table& t, Values&&... values) {
        // The 5 is the number of head values added below. RowBuilder sizes its array of unread
        // texts by the total, so adding a head value without raising it would let a later Read
        // value write past that array.
        detail::RowBuilder<5 + sizeof...(Values)> row;
        row.add(company_);
        row.add(guid_);
        row.add(date_);
        row.add(type_);
        row.add(base_type_);
        (row.add(std::forward<Values>(values)), ...);
        rows.push_back(row.finish(t, unread_));
    }

    void add_ledger_lines(Decimal& debit_total) {
        // Lines of these types become no rows; those with a ledger name are counted, and their
        // bills and cost centres are not looked at.
        if (contains(NON_ACCOUNTING_TYPES, base_type_)) {
            std::array<const Element*, 1> f;
            std::int64_t named = 0;
            for (const Element* entry : ledger_entries_) {
                pick(*entry, LEDGERNAME_TAG, f);
                if (!trimmed(f[0]).empty()) ++named;
            }
            ledger_lines_skipped_ += named;
            return;
        }
        std::int64_t line_no = 0;
        for (const Element* entry : ledger_entries_) {
            // The scratch lists belong to one line; without the clearing, its rows would repeat
            // the bills and cost centres of the lines before it.
            bills_.clear();
            categories_.clear();
            std::array<const Element*, L_BILLS> f;
            pick(*entry, LEDGER_TAGS, f, [&](int slot, const Element& child) {
                (slot == L_BILLS ? bills_ : categories_).push_back(&child);
            });
            std::string_view ledger = trimmed(f[L_LEDGERNAME]);
            if (ledger.empty()) continue;
            ++line_no;
            Read<Decimal> amount = read_debit(trimmed(f[L_AMOUNT]));
            // Positive amounts alone are added: read values of 100, -60 and -40 give a debit total
            // of 100, where a plain sum would give 0.
            if (amount.value.sign() > 0) debit_total += amount.value;
            push(out_.tables[1], ledger_t_, line_no, ledger, amount, std::int64_t{yes(f[L_ISPARTYLEDGER])});

            std::array<const Element*, 3> b;
            for (const Element* bill : bills_) {
                pick(*bill, BILL_TAGS, b);
                std::string_view bill_name = trimmed(b[B_NAME]);
                std::string_view bill_type = trimmed(b[B_BILLTYPE]);
                // A bill with a type but no name is kept; just the entries with neither are
                // dropped. The row repeats line_no and ledger to tie it to its ledger line.
                if (bill_name.empty() && bill_type.empty()) continue;
                push(out_.tables[4], bill_t_, line_no, ledger, bill_name, bill_type, read_debit(trimmed(b[B_AMOUNT])));
            }
            std::array<const Element*, 1> c;
            std::array<const Element*, 2> cc;
            for (const Element* category : categories_) {
                centres_.clear();
                // The slot needs no test because the cost centres are the one list in
                // CATEGORY_TAGS.
                pick(*category, CATEGORY_TAGS, c, [&](int, const Element& child) { centres_.push_back(&child); });
                std::string_view cost_category = trimmed(c[C_CATEGORY]);
                for (const Element* centre : centres_) {
                    pick(*centre, CENTRE_TAGS, cc);
                    std::string_view cost_centre = trimmed(cc[CC_NAME]);
                    // The cost centre's name decides whether there is a row; the category may be
                    // empty.
                    if (cost_centre.empty()) continue;
                    push(out_.tables[5], cost_t_, line_no, ledger, cost_category, cost_centre,
                         read_debit(trimmed(cc[CC_AMOUNT])));
                }
            }
        }
    }

    // Picks the named lines of one inventory list into items_.
    void pick_items(const std::vector<const Element*>& entries) {
        for (const Element* entry : entries) {
            ItemLine line;
            line.ledger = {};
            // Taken before the line's children are picked, so that the range covers what this line
            // appends. If a first line has 2 rate entries and a second has 1, their ranges are 0
            // to 2 and 2 to 3.
            line.rates_begin = static_cast<std::uint32_t>(rate_details_.size());
            line.batches_begin = static_cast<std::uint32_t>(batches_.size());
            std::array<const Element*, 1> a;
            pick(*entry, ITEM_TAGS, line.f, [&](int slot, const Element& child) {
                switch (slot) {
                    case I_ACCOUNTING:
                        // The first accounting allocation with a ledger name gives the line its
                        // ledger; later ones are ignored.
                        if (line.ledger.empty()) {
                            pick(child, LEDGERNAME_TAG, a);
                            line.ledger = trimmed(a[0]);
                        }
                        break;
                    case I_RATEDETAILS: rate_details_.push_back(&child); break;
                    case I_BATCHES: batches_.push_back(&child); break;
                    default: break;
                }
            });
            line.rates_end = static_cast<std::uint32_t>(rate_details_.size());
            line.batches_end = static_cast<std::uint32_t>(batches_.size());
            // An unnamed line is not stored. The rates and batches it appended stay in the shared
            // vectors but lie in no stored line's range.
            if (!trimmed(line.f[I_STOCKITEMNAME]).empty()) items_.push_back(line);
        }
    }

    void add_inventory_lines() {
        // Cleared together, since each stored line holds indexes into the other two vectors.
        items_.clear();
        rate_details_.clear();
        batches_.clear();
        pick_items(all_items_);
        // The in and out lists are read when the full list has no named line, so a voucher
        // carrying the same lines in both forms gives them once. These two counters count
        // vouchers, and do so before the types without stock are dropped below.
        if (!items_.empty()) {
            ++items_in_all_list_;
        } else {
            // Stock journals and manufacturing vouchers: the in side, then the out side.
            pick_items(items_in_);
            pick_items(items_out_);
            if (!items_.empty()) ++items_in_in_out_lists_;
        }
        if (items_.empty()) return;
        if (contains(NON_STOCK_TYPES, base_type_)) {
            item_lines_skipped_ += static_cast<std::int64_t>(items_.size());
            return;
        }
        std::int64_t line_no = 0;
        std::array<const Element*, 5> ba;
        for (const ItemLine& line : items_) {
            ++line_no;
            std::string_view stock_item = trimmed(line.f[I_STOCKITEMNAME]);
            // Quantities keep their sign when the line says "Yes" and are negated otherwise, also
            // when the flag is missing: 5 becomes -5.
            int sign = yes(line.f[I_ISDEEMEDPOSITIVE]) ? 1 : -1;
            Read<Quantity> actual = read_quantity(trimmed(line.f[I_ACTUALQTY]));
            Read<Quantity> billed = read_quantity(trimmed(line.f[I_BILLEDQTY]));
            Read<Decimal> gst = gst_rate_of(Span<const Element*>{rate_details_.data() + line.rates_begin,
                                                                rate_details_.data() + line.rates_end});
            auto signed_amount = [&](const Read<Quantity>& q) {
                return Read<Decimal>{sign > 0 ? q.value.amount : -q.value.amount, q.unread};
            };
            // The unit comes from the actual quantity, or from the billed one when the actual has
            // none. Moving it out is independent of the order in which the arguments are
            // evaluated, because signed_amount reads the amount and the unread text, not the unit.
            push(out_.tables[2], inventory_t_, line_no, stock_item, line.ledger, signed_amount(actual),
                 signed_amount(billed),
                 actual.value.unit.empty() ? std::move(billed.value.unit) : std::move(actual.value.unit),
                 read_rate(trimmed(line.f[I_RATE])), read_rate(trimmed(line.f[I_DISCOUNT])),
                 read_debit(trimmed(line.f[I_AMOUNT])), gst, trimmed(line.f[I_GSTHSNNAME]));
            for (std::uint32_t i = line.batches_begin; i < line.batches_end; ++i) {
                pick(*batches_[i], BATCH_TAGS, ba);
                std::string_view godown = trimmed(ba[BA_GODOWNNAME]);
                std::string_view batch_qty = trimmed(ba[BA_ACTUALQTY]);
                // An entry with neither godown nor quantity gives no row, even if it has a batch
                // name or an amount.
                if (godown.empty() && batch_qty.empty()) continue;
                Read<Decimal> q = read_quantity_amount(batch_qty);
                // A batch follows the sign of its inventory line, as it carries no flag of its
                // own. Its amount is left as read_debit gives it.
                if (sign < 0) q.value = -q.value;
                push(out_.tables[3], batch_t_, line_no, stock_item, godown, trimmed(ba[BA_DESTINATIONGODOWNNAME]),
                     trimmed(ba[BA_BATCHNAME]), q, read_debit(trimmed(ba[BA_AMOUNT])));
            }
        }
    }

    std::string_view company_;
    VoucherRows& out_;
    Unread* unread_;
    std::unordered_map<std::string_view, std::string_view> base_;
    // Looked up by name once per builder rather than for every row.
    const Table& vouchers_t_ = table("vouchers");
    const Table& ledger_t_ = table("voucher_ledger_entries");
    const Table& inventory_t_ = table("voucher_inventory_entries");
    const Table& batch_t_ = table("voucher_batch_allocations");
    const Table& bill_t_ = table("voucher_bill_allocations");
    const Table& cost_t_ = table("voucher_cost_allocations");

    // The voucher being built; views into its element.
    std::string_view guid_, type_, base_type_;
    // The plain value, without its unread text, so that the line rows can repeat the date and not
    // count it again.
    Date date_;

    // Scratch, reused for every voucher.
    std::vector<const Element*> ledger_entries_, all_items_, items_in_, items_out_;
    std::vector<const Element*> bills_, categories_, centres_, rate_details_, batches_;
    std::vector<ItemLine> items_;

    std::int64_t optional_skipped_ = 0, ledger_lines_skipped_ = 0, items_in_all_list_ = 0,
                 items_in_in_out_lists_ = 0, item_lines_skipped_ = 0;
};

}  // namespace

// Filled by dynamic initialisation, so static initialisers in other source files cannot rely on
// its being ready.
const std::string VOUCHER_FETCH = voucher_fetch();

// Compared with the base type, not the voucher's own type, so types derived from these are covered
// too. The four order types of NON_STOCK_TYPES are also here and leave just a row in vouchers; a
// "Delivery Note" still gets its inventory and batch rows.
const std::array<std::string_view, 12> NON_ACCOUNTING_TYPES = {
    "Material In",    "Material Out", "Receipt Note", "Delivery Note",  "Rejections In",     "Physical Stock",
    "Rejections Out", "Memorandum",   "Sales Order",  "Purchase Order", "Job Work In Order", "Job Work Out Order",
};

const std::array<std::string_view, 4> NON_STOCK_TYPES = {
    "Sales Order", "Purchase Order", "Job Work In Order", "Job Work Out Order"};

// One entry per type name, in order of first appearance and with the parent of its last row.
TypeMapping voucher_type_parents(const Rows& voucher_type_rows) {
    const Table& t = table("voucher_types");
    const std::size_t name_at = t.index("name"), parent_at = t.index("parent");
    TypeMapping out;
    std::unordered_map<std::string, std::size_t> position;
    for (const Row& row : voucher_type_rows) {
        const std::string& type_name = std::get<std::string>(row.at(name_at));
        const std::string& parent = std::get<std::string>(row.at(parent_at));
        // out.size() is the index the entry will have if the name is new, so the map and the
        // vector stay in step.
        auto [it, inserted] = position.try_emplace(type_name, out.size());
        if (inserted) {
            out.emplace_back(type_name, parent);
        } else {
            out[it->second].second = parent;
        }
    }
    return out;
}

// Follows each type's parents up to its base. With "Counter" under "Retail", "Retail" under
// "Sales" and "Sales" under itself, all three get "Sales".
TypeMapping base_voucher_types(const TypeMapping& parents) {
    // A repeated name counts once, with its last parent (as the export run builds the mapping).
    std::unordered_map<std::string_view, std::size_t> position;
    std::vector<std::size_t> unique;
    std::vector<std::string_view> parent_of(parents.size());
    for (std::size_t i = 0; i < parents.size(); ++i) {
        auto [it, inserted] = position.try_emplace(parents[i].first, i);
        if (inserted) unique.push_back(i);
        // Stored at the name's first position, so a later duplicate overwrites the parent there;
        // the slots of the duplicates themselves stay unused.
        parent_of[it->second] = parents[i].second;
    }
    TypeMapping out;
    out.reserve(unique.size());
    // Holds the number of the walk that last passed a type. Walks count from 1, so 0 means not
    // passed yet and nothing has to be cleared between walks.
    std::vector<std::size_t> passed(parents.size(), 0);
    std::size_t walk = 0;
    for (std::size_t start : unique) {
        ++walk;
        std::size_t at = start;
        for (;;) {
            std::string_view parent = parent_of[at];
            if (parent.empty() || parent == parents[at].first) break;
            auto up = position.find(parent);
            if (up == position.end()) break;
            // For A under B and B under A, the walk from A goes to B and back to A, stops there
            // and gives A the base B; the walk from B gives A.
            if (passed[at] == walk) break;  // a cycle: stop at the first type reached twice
            passed[at] = walk;
            at = up->second;
        }
        // A type without a parent is its own base. Otherwise the parent's name is taken, which
        // also covers a parent that is not in the list.
        std::string_view base = parent_of[at].empty() ? std::string_view(parents[at].first) : parent_of[at];
        out.emplace_back(parents[start].first, std::string(base));
    }
    return out;
}

Rows& VoucherRows::rows(std::string_view table_name) {
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
        if (VOUCHER_TABLES[i] == table_name) return tables[i];
    }
    throw std::out_of_range("not a voucher table: " + std::string(table_name));
}

const Rows& VoucherRows::rows(std::string_view table_name) const {
    // The cast is harmless because the other overload changes nothing itself, and the result is
    // handed back as const.
    return const_cast<VoucherRows*>(this)->rows(table_name);
}

VoucherRows vouchers(ElementSource& elements, std::string_view company, const TypeMapping& base_types,
                     Unread* unread) {
    VoucherRows out;
    // The builder writes straight into `out`. It finishes with each element inside add, as next()
    // may invalidate the element it gave before.
    VoucherBuilder builder(company, base_types, out, unread);
    while (const Element* voucher = elements.next()) builder.add(*voucher);
    builder.finish();
    return out;
}

// The same rule as for the inventory rows, applied to a whole line element; a rate that did not
// read is not reported here.
Decimal gst_rate(const Element& entry) { return gst_rate_of(entry.children_tagged("RATEDETAILS.LIST")).value; }

}  // namespace orvane::extract
