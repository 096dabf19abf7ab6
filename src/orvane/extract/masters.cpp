// Masters: the company record, groups, ledgers, voucher types, the simple masters, units,
// stock items and the month-end closing stock.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/row_build.h"

namespace orvane::extract {

using detail::make_row;

const std::array<FetchText, 10> MASTER_FETCH = {{
    {"Company", "Name, GUID, BooksFrom, StartingFrom"},
    {"Group",
     "Name, GUID, AlterID, Parent, IsRevenue, IsDeemedPositive, AffectsGrossProfit, OpeningBalance, "
     "ClosingBalance"},
    {"Ledger",
     "Name, GUID, AlterID, Parent, OpeningBalance, ClosingBalance, IsBillWiseOn, PartyGSTIN, LedStateName, "
     "LedGSTRegDetails.ApplicableFrom, LedGSTRegDetails.GSTIN, LedGSTRegDetails.GSTRegistrationType, "
     "LedMailingDetails.ApplicableFrom, LedMailingDetails.State, LedMailingDetails.PinCode, "
     "LedMailingDetails.Country, BillAllocations.Name, BillAllocations.BillDate, BillAllocations.OpeningBalance, "
     "BillAllocations.BillCreditPeriod, BillAllocations.IsAdvance"},
    {"VoucherType", "Name, GUID, AlterID, Parent, IsActive"},
    {"CostCentre", "Name, GUID, AlterID, Parent, Category"},
    {"Godown", "Name, GUID, AlterID, Parent"},
    {"Unit", "Name, GUID, AlterID, OriginalName, GSTRepUOM, DecimalPlaces"},
    {"StockGroup", "Name, GUID, AlterID, Parent"},
    {"StockCategory", "Name, GUID, AlterID, Parent"},
    {"StockItem",
     "Name, GUID, AlterID, Parent, Category, BaseUnits, OpeningBalance, OpeningRate, OpeningValue, "
     "ClosingBalance, ClosingRate, ClosingValue, HSNDetails.ApplicableFrom, HSNDetails.HSNCode, "
     "GSTDetails.ApplicableFrom, GSTDetails.HSNCode, BatchAllocations.GodownName, BatchAllocations.BatchName, "
     "BatchAllocations.OpeningBalance, BatchAllocations.OpeningRate, BatchAllocations.OpeningValue"},
}};

// These are the fields stock_closing reads; its rows hold no GUID or AlterID, so neither is asked
// for.
const std::string_view STOCK_CLOSING_FETCH = "Name, ClosingBalance, ClosingRate, ClosingValue";
const std::string_view COMPANY_END_FETCH = "Name, LastVoucherDate, EndingAt";

// The match is exact, case included. The returned view refers to a string literal, so callers may
// keep it.
std::string_view master_fetch(std::string_view object_type) {
    for (const FetchText& f : MASTER_FETCH) {
        if (f.object_type == object_type) return f.fetch;
    }
    throw std::out_of_range("no master fetch for " + std::string(object_type));
}

// ---------------------------------------------------------------------------
// The company record.

namespace {

// The first match wins. Names come trimmed from name(), so `company` must carry no outer blanks to
// match. The vector from named() ends with the loop, but the returned pointer leads into `root`
// and stays good as long as that does.
const Element* company_element(const Element& root, std::string_view company) {
    for (const Named& n : named(root, "COMPANY")) {
        if (n.name == company) return n.element;
    }
    return nullptr;
}

// Nature of a group by (is revenue, is deemed positive) of its primary group.
std::string_view nature_of(std::int64_t is_revenue, std::int64_t is_deemed_positive) {
    // Both flags must come from the primary group, not from the group being described; see the
    // walk in groups().
    if (is_revenue) return is_deemed_positive ? "Expenses" : "Income";
    return is_deemed_positive ? "Assets" : "Liabilities";
}

}  // namespace

std::optional<CompanyInfo> company_info(const Element& root, std::string_view company) {
    const Element* e = company_element(root, company);
    if (!e) return std::nullopt;
    std::string_view books_from = text_view(*e, "BOOKSFROM");
    // The text is kept beside the date because to_date gives EPOCH for an empty text and for an
    // unreadable one alike, and the date alone cannot tell them apart.
    return CompanyInfo{text(*e, "GUID"), to_date(books_from), std::string(books_from)};
}

std::optional<Date> company_end(const Element& root, std::string_view company) {
    const Element* e = company_element(root, company);
    if (!e) return std::nullopt;
    Date last_voucher = to_date(text_view(*e, "LASTVOUCHERDATE"));
    Date ending_at = to_date(text_view(*e, "ENDINGAT"));
    // EPOCH stands for "no date" here, whether the text was absent, blank or not a valid YYYYMMDD.
    // One such date is enough to give no answer, rather than trust the other alone.
    if (last_voucher == EPOCH || ending_at == EPOCH) return std::nullopt;
    // Vouchers may run past the period end: 20240415 and 20240331 give 15 April 2024, while
    // 20240315 and 20240331 give 31 March 2024.
    return std::max(last_voucher, ending_at);
}

// ---------------------------------------------------------------------------
// Groups.

GroupRows groups(const Element& root, std::string_view company, Unread* unread) {
    const Table& t = table("groups");
    // Each distinct name once, at its first position, with the last element of that name.
    std::vector<Named> index;
    // Maps a group name to its place in `index`. The transparent hash lets the walk below look up
    // a parent by string_view without building a string.
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> position;
    for (Named& n : named(root, "GROUP")) {
        // try_emplace copies the name into the key, so n can still be moved into `index`
        // afterwards. index.size() is taken before the push and is therefore the place the new
        // entry will get.
        auto [it, inserted] = position.try_emplace(n.name, index.size());
        if (inserted) {
            index.push_back(std::move(n));
        } else {
            index[it->second].element = n.element;
        }
    }

    GroupRows out;
    out.rows.reserve(index.size());
    // passed[i] == walk number when group i was left on that walk: no clearing between walks.
    std::vector<std::size_t> passed(index.size(), 0);
    // Counted up before each walk, so the first walk is 1 and the initial zeros in `passed` never
    // look like a visit.
    std::size_t walk = 0;
    for (std::size_t g = 0; g < index.size(); ++g) {
        ++walk;
        std::size_t at = g;
        // Climbs from group g by parent names until `at` is its primary group. The climb ends at a
        // group whose parent is empty or "Primary", at one whose parent is not in the document, or
        // on a cycle. With Salaries under Indirect Expenses under Primary, the walk for Salaries
        // ends at Indirect Expenses, and the walk for Indirect Expenses ends at itself.
        for (;;) {
            std::string_view parent = text_view(index[at].element, "PARENT");
            if (parent.empty() || parent == "Primary") break;
            auto up = position.find(parent);
            if (up == position.end()) break;
            // With A under B and B under A, the walk from A marks A, marks B, comes back to A and
            // stops there, so A is its own primary group; the walk from B likewise ends at B.
            // Without this test the loop would not end.
            if (passed[at] == walk) break;  // a cycle: stop at the first group reached twice
            passed[at] = walk;
            at = up->second;
        }
        const Element& group = *index[g].element;
        const Element& primary = *index[at].element;
        // Nature and revenue flag are inherited from the primary group, so all groups whose walk
        // ends at the same group agree on them. AFFECTSGROSSPROFIT, in the row below, is the
        // group's own.
        std::int64_t is_revenue = flag(primary, "ISREVENUE");
        std::string_view nature = nature_of(is_revenue, flag(primary, "ISDEEMEDPOSITIVE"));
        // Keyed by the group's own name, because ledgers look it up by their PARENT text.
        out.info.insert_or_assign(index[g].name, GroupInfo{index[at].name, std::string(nature), is_revenue});

        std::string_view parent = text_view(group, "PARENT");
        MasterIds ids = master_ids(group);
        out.rows.push_back(make_row(t, unread, company, index[g].name,
                                    parent.empty() ? std::string_view("Primary") : parent, index[at].name, nature,
                                    is_revenue, flag(group, "AFFECTSGROSSPROFIT"),
                                    read_debit(text_view(group, "OPENINGBALANCE")),
                                    read_debit(text_view(group, "CLOSINGBALANCE")), std::move(ids.guid), ids.alter_id));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Ledgers, streamed.

LedgerRows ledgers(ElementSource& elements, std::string_view company, const GroupInfoMap& group_info,
                   Unread* unread) {
    const Table& lt = table("ledgers");
    const Table& bt = table("ledger_opening_bills");
    LedgerRows out;
    WithNames input(elements);
    while (auto n = input.next()) {
        const Element& e = *n->element;
        std::string_view parent = text_view(e, "PARENT");
        // These defaults stand when the parent is not in group_info: the ledger's parent then
        // serves as its primary group, the nature stays empty and the revenue flag 0.
        std::string_view primary_group = parent;
        std::string_view nature;
        std::int64_t is_revenue = 0;
        // The views taken here point into the map's strings, so group_info must stay unchanged
        // until the row is made.
        if (auto info = group_info.find(parent); info != group_info.end()) {
            primary_group = info->second.primary_group;
            nature = info->second.nature;
            is_revenue = info->second.is_revenue;
        }
        // latest gives null when there is no such entry; text_view turns that into an empty text,
        // so no null check is needed here or for `mailing`.
        const Element* registration = latest(e, "LEDGSTREGDETAILS.LIST");
        const Element* mailing = latest(e, "LEDMAILINGDETAILS.LIST");
        std::string_view gstin = text_view(registration, "GSTIN");
        // Only the latest dated entry is consulted. When its GSTIN is empty, the ledger's undated
        // field is used, not an older dated entry; the state below follows the same rule.
        if (gstin.empty()) gstin = text_view(e, "PARTYGSTIN");
        std::string_view state = text_view(mailing, "STATE");
        if (state.empty()) state = text_view(e, "LEDSTATENAME");
        MasterIds ids = master_ids(e);
        // The name is not moved, since the bill rows below need it again. read_debit turns the
        // sign and rounds ties to even: "-2500.005" becomes 2500.00 and "1200.00" becomes
        // -1200.00.
        out.ledgers.push_back(make_row(lt, unread, company, n->name, parent, primary_group, nature, is_revenue,
                                       flag(e, "ISBILLWISEON"), read_debit(text_view(e, "OPENINGBALANCE")),
                                       read_debit(text_view(e, "CLOSINGBALANCE")), gstin,
                                       text_view(registration, "GSTREGISTRATIONTYPE"), state,
                                       text_view(mailing, "PINCODE"), text_view(mailing, "COUNTRY"),
                                       std::move(ids.guid), ids.alter_id));
        for (const Element& bill : e.children) {
            if (bill.tag != "BILLALLOCATIONS.LIST") continue;
            std::string_view bill_name = text_view(bill, "NAME");
            // A bill row is told apart within its ledger by its name, so an allocation without one
            // gives no row, even if it has an amount.
            if (bill_name.empty()) continue;
            out.opening_bills.push_back(make_row(bt, unread, company, n->name, bill_name,
                                                 read_date(text_view(bill, "BILLDATE")),
                                                 read_debit(text_view(bill, "OPENINGBALANCE")),
                                                 text_view(bill, "BILLCREDITPERIOD"), flag(bill, "ISADVANCE")));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Voucher types, cost centres, godowns, units, stock groups and categories.

namespace {

// A row of simple_masters with room for `extra` columns after alter_id, its element for the
// callers that add those columns, and the texts that did not read by column.
struct SimpleRow {
    Row row;
    const Element* element;
    // Position i belongs to column i of `row`; an empty view means the text read. It may be
    // shorter than `row`, as it reaches only to the last column put in by add(). The views point
    // into the document, which must outlive them.
    std::vector<std::string_view> unread;

    void add(Read<std::int64_t> value) {
        // Must come before the push_back, while row.size() is still the index of the new column.
        // With company, name, parent and guid in place the size is 4, so `unread` grows to 5 and
        // its last entry, index 4, is alter_id's.
        unread.resize(row.size() + 1);
        unread.back() = value.unread;
        row.push_back(detail::value_of(value.value));
    }
};

// Builds company, name, the fields in the given order, guid and alter_id. Nothing here matches
// values to columns by name, so this order must agree with the table the rows are checked against.
// `extra` only reserves room; the caller appends those columns itself.
std::vector<SimpleRow> simple_rows(const Element& root, std::string_view company, std::string_view tag,
                                   std::span<const Field> fields, std::size_t extra) {
    std::vector<SimpleRow> out;
    for (Named& n : named(root, tag)) {
        SimpleRow r{{}, n.element, {}};
        // The 4 are company, name, guid and alter_id.
        r.row.reserve(4 + fields.size() + extra);
        r.row.push_back(detail::value_of(company));
        r.row.push_back(detail::value_of(std::move(n.name)));
        for (const Field& f : fields) r.row.push_back(detail::value_of(text_view(*n.element, f.tag)));
        MasterIds ids = master_ids(*n.element);
        r.row.push_back(detail::value_of(std::move(ids.guid)));
        r.add(ids.alter_id);
        out.push_back(std::move(r));
    }
    return out;
}

// Checks each row while it is still whole in `r`, then moves it out; the order is kept and no row
// is left out here.
Rows checked(const Table& t, std::vector<SimpleRow>&& rows, Unread* unread) {
    Rows out;
    out.reserve(rows.size());
    for (SimpleRow& r : rows) {
        check_row(t, r.row);
        check_values(t, r.row, r.unread, unread);
        out.push_back(std::move(r.row));
    }
    return out;
}

Rows checked(std::string_view table_name, std::vector<SimpleRow>&& rows, Unread* unread) {
    return checked(table(table_name), std::move(rows), unread);
}

// The order of entries in these arrays is the order of the columns between name and guid, so
// reordering them moves values to other columns.
constexpr Field PARENT_FIELD[] = {{"parent", "PARENT"}};
constexpr Field COST_CENTRE_FIELDS[] = {{"parent", "PARENT"}, {"category", "CATEGORY"}};
constexpr Field UNIT_FIELDS[] = {{"formal_name", "ORIGINALNAME"}, {"uqc", "GSTREPUOM"}};

}  // namespace

Rows simple_masters(const Element& root, std::string_view company, std::string_view tag,
                    std::span<const Field> fields, Unread* unread) {
    // Of no table of the catalogue: a table of its own columns, for the checks' messages.
    std::vector<Column> columns = {{"company", Kind::text}, {"name", Kind::text}};
    // This list repeats by hand the column order of simple_rows; a change to one needs the same
    // change to the other.
    for (const Field& f : fields) columns.push_back({f.column, Kind::text});
    columns.push_back({"guid", Kind::text});
    columns.push_back({"alter_id", Kind::whole});
    const Table t{tag, columns};
    return checked(t, simple_rows(root, company, tag, fields, 0), unread);
}

Rows voucher_types(const Element& root, std::string_view company, Unread* unread) {
    auto rows = simple_rows(root, company, "VOUCHERTYPE", PARENT_FIELD, 1);
    // Pushed directly rather than through add(), because flag gives 0 for anything but "Yes" and
    // has no unread text to report.
    for (SimpleRow& r : rows) r.row.push_back(detail::value_of(flag(*r.element, "ISACTIVE")));
    return checked("voucher_types", std::move(rows), unread);
}

Rows units(const Element& root, std::string_view company, Unread* unread) {
    auto rows = simple_rows(root, company, "UNIT", UNIT_FIELDS, 1);
    // Goes through add() so that a text that does not read is reported under this column, while an
    // empty one simply gives 0.
    for (SimpleRow& r : rows) r.add(read_int(text_view(*r.element, "DECIMALPLACES")));
    return checked("units", std::move(rows), unread);
}

// Nothing follows alter_id in this table or the three below, so the rows of simple_rows are
// already complete.
Rows cost_centres(const Element& root, std::string_view company, Unread* unread) {
    return checked("cost_centres", simple_rows(root, company, "COSTCENTRE", COST_CENTRE_FIELDS, 0), unread);
}
Rows godowns(const Element& root, std::string_view company, Unread* unread) {
    return checked("godowns", simple_rows(root, company, "GODOWN", PARENT_FIELD, 0), unread);
}
Rows stock_groups(const Element& root, std::string_view company, Unread* unread) {
    return checked("stock_groups", simple_rows(root, company, "STOCKGROUP", PARENT_FIELD, 0), unread);
}
Rows stock_categories(const Element& root, std::string_view company, Unread* unread) {
    return checked("stock_categories", simple_rows(root, company, "STOCKCATEGORY", PARENT_FIELD, 0), unread);
}

// ---------------------------------------------------------------------------
// Stock items and month-end stock, streamed.

StockItemRows stock_items(ElementSource& elements, std::string_view company, Unread* unread) {
    const Table& it = table("stock_items");
    const Table& bt = table("stock_item_opening_batches");
    StockItemRows out;
    WithNames input(elements);
    while (auto n = input.next()) {
        const Element& e = *n->element;
        std::string_view hsn = text_view(latest(e, "HSNDETAILS.LIST"), "HSNCODE");
        // Used when there is no HSNDETAILS.LIST entry as well as when the latest one has an empty
        // code.
        if (hsn.empty()) hsn = text_view(latest(e, "GSTDETAILS.LIST"), "HSNCODE");
        MasterIds ids = master_ids(e);
        // Quantities keep the sign Tally wrote while values are turned: "(-)5 Nos" gives -5.0000,
        // with the unit dropped, and a value of "-750.00" gives 750.00.
        out.items.push_back(make_row(
            it, unread, company, n->name, text_view(e, "PARENT"), text_view(e, "CATEGORY"), text_view(e, "BASEUNITS"),
            hsn, read_quantity_amount(text_view(e, "OPENINGBALANCE")), read_rate(text_view(e, "OPENINGRATE")),
            read_debit(text_view(e, "OPENINGVALUE")), read_quantity_amount(text_view(e, "CLOSINGBALANCE")),
            read_rate(text_view(e, "CLOSINGRATE")), read_debit(text_view(e, "CLOSINGVALUE")), std::move(ids.guid),
            ids.alter_id));
        for (const Element& batch : e.children) {
            if (batch.tag != "BATCHALLOCATIONS.LIST") continue;
            std::string_view godown = text_view(batch, "GODOWNNAME");
            std::string_view opening = text_view(batch, "OPENINGBALANCE");
            // Tests the texts, not the amounts: a batch without a godown but with "0 Nos" still
            // gives a row, and so does one with a godown and no opening quantity.
            if (godown.empty() && opening.empty()) continue;
            out.opening_batches.push_back(make_row(bt, unread, company, n->name, godown, text_view(batch, "BATCHNAME"),
                                                   read_quantity_amount(opening),
                                                   read_rate(text_view(batch, "OPENINGRATE")),
                                                   read_debit(text_view(batch, "OPENINGVALUE"))));
        }
    }
    return out;
}

Rows stock_closing(ElementSource& elements, std::string_view company, Date as_of, Date valued_from,
                   Unread* unread) {
    const Table& t = table("stock_item_monthly_closing");
    Rows out;
    WithNames input(elements);
    while (auto n = input.next()) {
        const Element& e = *n->element;
        Read<Decimal> closing_quantity = read_quantity_amount(text_view(e, "CLOSINGBALANCE"));
        Read<Decimal> closing_value = read_debit(text_view(e, "CLOSINGVALUE"));
        // Judged after rounding, so a quantity of 0.00004 and a value of 0.004 both count as zero.
        // A quantity without value, or a value without quantity, is still stock.
        const bool nothing = closing_quantity.value.is_zero() && closing_value.value.is_zero();
        // A zero may also mean that the text did not read, so only items whose zeros were really
        // read are passed over here. A quantity of "-" gives 0 but goes on to make_row, which is
        // handed the unread text.
        if (nothing && closing_quantity.read() && closing_value.read()) continue;
        // An item whose quantity or value did not read is counted, and kept only when it has stock.
        Row row = make_row(t, unread, company, as_of, valued_from, std::move(n->name), closing_quantity,
                           read_rate(text_view(e, "CLOSINGRATE")), closing_value);
        // Dropping the row only now, after make_row has had it, is what lets the unread text be
        // counted without storing a row of zeros.
        if (!nothing) out.push_back(std::move(row));
    }
    return out;
}

}  // namespace orvane::extract
