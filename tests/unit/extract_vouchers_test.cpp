/*
 * Checks how Tally voucher XML becomes rows of the voucher tables, and which vouchers and lines
 * are left out or counted on the way. Tests on literal vouchers go through run(), which parses the
 * text, extracts it with a mapping from voucher type to base type and checks the shape of the
 * rows; at() then turns single cells into text for comparison. The mapping has to be resolved
 * beforehand, since the base type decides whether ledger or inventory lines are kept. The last two
 * tests feed the same extraction from a stream of UTF-16 bytes, so parsing and extraction run
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "extract_fixture.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/tally/client.h"

namespace orvane::extract {
namespace {

using orvane::testing::ListSource;

// Finds the cell by column name through the table's definition, so tests do not depend on column
// positions. A missing column or a short row gives a marker text instead of an access out of
// range, and the comparison then shows which column was asked for. Flags and line numbers are
// integers, hence texts such as "1"; a value of a type not listed here gives "?".
std::string at(std::string_view table_name, const Row& row, std::string_view column) {
    const Table& t = table(table_name);
    std::size_t i = t.index(column);
    if (i == std::string_view::npos || i >= row.size()) return "<no column " + std::string(column) + ">";
    const Value& v = row[i];
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (auto d = std::get_if<Decimal>(&v)) return d->to_string();
    if (auto d = std::get_if<Date>(&v)) return d->iso();
    return "?";
}

// Every row of every table has its table's shape.
void check_shapes(const VoucherRows& r) {
    // The tables of the result lie in the order of VOUCHER_TABLES, so one index serves for both
    // the name and the rows.
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
        const Table& t = table(VOUCHER_TABLES[i]);
        for (const Row& row : r.tables[i]) {
            // The width is compared first, so check_row() sees only rows of the right length. A
            // failed ASSERT returns from this function alone, which must therefore return void;
            // the caller carries on with its own checks.
            ASSERT_EQ(row.size(), t.width()) << t.name;
            check_row(t, row);
        }
    }
}

// Purchase has an empty parent and so is its own base type. Dispatch plays the user's own type:
// its vouchers keep the name Dispatch but are treated as Delivery Note.
const TypeMapping BASE_TYPES = base_voucher_types({
    {"Sales", "Sales"},
    {"Purchase", ""},
    {"Delivery Note", "Delivery Note"},
    {"Dispatch", "Delivery Note"},
    {"Sales Order", "Sales Order"},
    {"Stock Journal", "Stock Journal"},
});

// Wraps the vouchers in the answer's outer elements, extracts them and checks all rows before
// handing them back, so the tests below need to look only at values. The parsed tree stays in a
// local because source is drawn from it. No Unread is passed.
VoucherRows run(const std::string& vouchers_xml, const TypeMapping& base_types = BASE_TYPES) {
    Element root = test::xml("<ENVELOPE><BODY><DATA><COLLECTION>" + vouchers_xml +
                             "</COLLECTION></DATA></BODY></ENVELOPE>");
    ListSource source = test::children_of(*root.find("BODY/DATA/COLLECTION"), "VOUCHER");
    VoucherRows r = vouchers(source, "Acme", base_types);
    check_shapes(r);
    return r;
}

// Pins the text by its length, its field count and its two ends, so a field lost, added or
// misspelt with another length shows up. There is one comma fewer than there are fields, hence the
// 1 added to reach 72.
TEST(ExtractVouchers, FetchTextHasItsFieldsInOrder) {
    EXPECT_EQ(VOUCHER_FETCH.size(), 2483u);
    EXPECT_EQ(std::count(VOUCHER_FETCH.begin(), VOUCHER_FETCH.end(), ',') + 1, 72);
    EXPECT_TRUE(VOUCHER_FETCH.starts_with("GUID, MasterID, AlterID, Date")) << VOUCHER_FETCH;
    EXPECT_TRUE(VOUCHER_FETCH.ends_with(
        "InventoryEntriesOut.BatchAllocations.ActualQty, InventoryEntriesOut.BatchAllocations.Amount"))
        << VOUCHER_FETCH;
    // This and the next check look at places where one group of fields meets another: the
    // voucher's own fields and the ledger entries, then the common inventory list and the incoming
    // one. A missing separator or a changed group order would show here.
    EXPECT_NE(VOUCHER_FETCH.find("IsInvoice, AllLedgerEntries.LedgerName, AllLedgerEntries.Amount, "),
              std::string::npos);
    EXPECT_NE(VOUCHER_FETCH.find("AllInventoryEntries.BatchAllocations.Amount, InventoryEntriesIn.StockItemName"),
              std::string::npos);
    // Two spaces in a row would mean that two pieces of the text were joined with a space on both
    // sides.
    EXPECT_EQ(VOUCHER_FETCH.find("  "), std::string::npos);
}

// A type is followed from parent to parent until one is its own parent, has no parent, is not
// among the types or comes up a second time. Counter Sale goes to Cash Sale, whose later entry
// names Purchase, and Purchase is its own parent; the result is Purchase although the earlier
// entry led to Sales. The cycle has to end as well, or the call would never return.
TEST(ExtractVouchers, BaseVoucherTypesFollowParentsUpward) {
    TypeMapping base = base_voucher_types({
        {"Sales", "Sales"},            // its own parent
        {"Cash Sale", "Sales"},        // a user's type under it
        {"Counter Sale", "Cash Sale"}, // two levels up
        {"Journal", ""},               // empty parent
        {"My Journal", "Journal"},     // reaches a type with an empty parent: that type's name
        {"Receipt X", "Receipt"},      // the parent is not among the types
        {"Ping", "Pong"},              // a cycle: each maps to the other
        {"Pong", "Ping"},
        {"Under Ping", "Ping"},        // into the cycle: stops at Ping reached twice, gives its parent
        {"Cash Sale", "Purchase"},     // a later entry of a name replaces its parent, keeps its place
        {"Purchase", "Purchase"},
    });
    // Eleven entries go in and ten come out, because Cash Sale is given twice. It stays in second
    // place with the parent of its last entry.
    const TypeMapping expected = {
        {"Sales", "Sales"},           {"Cash Sale", "Purchase"}, {"Counter Sale", "Purchase"},
        {"Journal", "Journal"},       {"My Journal", "Journal"}, {"Receipt X", "Receipt"},
        {"Ping", "Pong"},             {"Pong", "Ping"},          {"Under Ping", "Pong"},
        {"Purchase", "Purchase"},
    };
    // The sizes have to agree before the loop, which indexes both lists by position.
    ASSERT_EQ(base.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(base[i], expected[i]) << "row " << i << ": " << expected[i].first;
    }
}

// The parents are read back from extracted rows, not from the XML. Type A occurs twice: its later
// parent Y wins, yet A stays ahead of B, the same rule for repeated names that
// base_voucher_types() keeps.
TEST(ExtractVouchers, VoucherTypeParentsFromRows) {
    Element root = test::xml(
        "<C><VOUCHERTYPE NAME=\"A\"><PARENT>X</PARENT></VOUCHERTYPE><VOUCHERTYPE NAME=\"B\"><PARENT>A</PARENT>"
        "</VOUCHERTYPE><VOUCHERTYPE NAME=\"A\"><PARENT>Y</PARENT></VOUCHERTYPE></C>");
    TypeMapping parents = voucher_type_parents(voucher_types(root, "Acme"));
    const TypeMapping expected = {{"A", "Y"}, {"B", "A"}};
    EXPECT_EQ(parents, expected);
}

// A sales invoice with everything a voucher can carry.
const char* SALES_INVOICE =
    "<VOUCHER REMOTEID=\"c-1\" VCHTYPE=\"Sales\">"
    "<GUID>c-0001</GUID><MASTERID> 42</MASTERID><ALTERID> 77</ALTERID><DATE>20240405</DATE>"
    "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>S/1</VOUCHERNUMBER><REFERENCE>PO-9</REFERENCE>"
    "<PARTYLEDGERNAME>Ravi Stores</PARTYLEDGERNAME><PARTYGSTIN>32ABCDE1234F1Z5</PARTYGSTIN>"
    "<PLACEOFSUPPLY>Kerala</PLACEOFSUPPLY><NARRATION>first&#13;&#10;second</NARRATION>"
    "<ISOPTIONAL>No</ISOPTIONAL><ISCANCELLED>No</ISCANCELLED><ISPOSTDATED>No</ISPOSTDATED>"
    "<ISINVOICE>Yes</ISINVOICE>"
    "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Ravi Stores</LEDGERNAME><ISPARTYLEDGER>Yes</ISPARTYLEDGER>"
    "<AMOUNT>-1180.00</AMOUNT>"
    "<BILLALLOCATIONS.LIST><NAME>S/1</NAME><BILLTYPE>New Ref</BILLTYPE><AMOUNT>-1000.00</AMOUNT>"
    "</BILLALLOCATIONS.LIST>"
    "<BILLALLOCATIONS.LIST><NAME></NAME><BILLTYPE></BILLTYPE><AMOUNT>-1.00</AMOUNT></BILLALLOCATIONS.LIST>"
    "<BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE><AMOUNT>-180.00</AMOUNT></BILLALLOCATIONS.LIST>"
    "</ALLLEDGERENTRIES.LIST>"
    "<ALLLEDGERENTRIES.LIST><AMOUNT>5.00</AMOUNT></ALLLEDGERENTRIES.LIST>"  // no ledger name: no line number
    "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>1000.00</AMOUNT>"
    "<CATEGORYALLOCATIONS.LIST><CATEGORY>Regions</CATEGORY>"
    "<COSTCENTREALLOCATIONS.LIST><NAME>North</NAME><AMOUNT>600.00</AMOUNT></COSTCENTREALLOCATIONS.LIST>"
    "<COSTCENTREALLOCATIONS.LIST><NAME></NAME><AMOUNT>1.00</AMOUNT></COSTCENTREALLOCATIONS.LIST>"
    "<COSTCENTREALLOCATIONS.LIST><NAME>South</NAME><AMOUNT>400.00</AMOUNT></COSTCENTREALLOCATIONS.LIST>"
    "</CATEGORYALLOCATIONS.LIST>"
    "</ALLLEDGERENTRIES.LIST>"
    "<ALLLEDGERENTRIES.LIST><LEDGERNAME>IGST</LEDGERNAME><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
    "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"
    "<ACTUALQTY> 10 Nos</ACTUALQTY><BILLEDQTY> 9 Nos</BILLEDQTY><RATE>100.00/Nos</RATE><DISCOUNT>2.5</DISCOUNT>"
    "<AMOUNT>1000.00</AMOUNT><GSTHSNNAME>7318</GSTHSNNAME>"
    "<RATEDETAILS.LIST><GSTRATEDUTYHEAD>IGST</GSTRATEDUTYHEAD><GSTRATE> 18</GSTRATE></RATEDETAILS.LIST>"
    "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME></LEDGERNAME></ACCOUNTINGALLOCATIONS.LIST>"
    "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME></ACCOUNTINGALLOCATIONS.LIST>"
    "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Other</LEDGERNAME></ACCOUNTINGALLOCATIONS.LIST>"
    "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><DESTINATIONGODOWNNAME>Shop</DESTINATIONGODOWNNAME>"
    "<BATCHNAME>B1</BATCHNAME><ACTUALQTY> 6 Nos</ACTUALQTY><AMOUNT>600.00</AMOUNT></BATCHALLOCATIONS.LIST>"
    "<BATCHALLOCATIONS.LIST><BATCHNAME>neither</BATCHNAME></BATCHALLOCATIONS.LIST>"
    "<BATCHALLOCATIONS.LIST><ACTUALQTY> 4 Nos</ACTUALQTY><AMOUNT>400.00</AMOUNT></BATCHALLOCATIONS.LIST>"
    "</ALLINVENTORYENTRIES.LIST>"
    "</VOUCHER>";

// Follows one voucher into all its tables. Between the good entries the XML holds one without a
// name or without content at each level, to show that such entries give no row and do not disturb
// the numbering of the others.
TEST(ExtractVouchers, SalesInvoiceGivesEveryTable) {
    VoucherRows r = run(SALES_INVOICE);
    const Rows& v = r.rows("vouchers");
    ASSERT_EQ(v.size(), 1u);
    // Each pair names its column, so the order here is free and a failure prints the column
    // concerned.
    struct Expect {
        const char* column;
        const char* value;
    } voucher[] = {
        {"company", "Acme"},       {"guid", "c-0001"},           {"master_id", "42"},
        {"alter_id", "77"},        {"date", "2024-04-05"},       {"voucher_type", "Sales"},
        {"base_voucher_type", "Sales"}, {"voucher_number", "S/1"}, {"reference", "PO-9"},
        {"party_ledger", "Ravi Stores"}, {"party_gstin", "32ABCDE1234F1Z5"}, {"place_of_supply", "Kerala"},
        {"narration", "first\r\nsecond"}, {"is_invoice", "1"}, {"is_cancelled", "0"},
        {"is_post_dated", "0"},    {"amount", "1180.00"},  // 1180.00, -1000.00, -180.00 debit positive
    };
    // The two character references in the narration arrive as a real carriage return and line
    // feed. MASTERID and ALTERID have a leading space in the XML, which the numbers lose.
    for (const auto& e : voucher) EXPECT_EQ(at("vouchers", v[0], e.column), e.value) << e.column;

    const Rows& ledger = r.rows("voucher_ledger_entries");
    // Four ledger entries are in the XML and three become rows. The size is asserted because the
    // loop below indexes three rows.
    ASSERT_EQ(ledger.size(), 3u);
    // The columns are line_no, ledger, amount and is_party_ledger. Amounts have the opposite sign
    // of the XML, so the party's -1180.00 becomes 1180.00 and the three rows add up to zero. IGST
    // has no party flag in the XML and gets 0.
    const char* ledgers[][4] = {
        {"1", "Ravi Stores", "1180.00", "1"},
        {"2", "Sales", "-1000.00", "0"},  // the nameless entry took no number
        {"3", "IGST", "-180.00", "0"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "voucher_guid"), "c-0001") << i;
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "date"), "2024-04-05") << i;
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "line_no"), ledgers[i][0]) << i;
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "ledger"), ledgers[i][1]) << i;
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "amount"), ledgers[i][2]) << i;
        EXPECT_EQ(at("voucher_ledger_entries", ledger[i], "is_party_ledger"), ledgers[i][3]) << i;
    }

    const Rows& bills = r.rows("voucher_bill_allocations");
    ASSERT_EQ(bills.size(), 2u);  // the entry with neither name nor type gives none
    // A bill carries the number and the name of the ledger line it stands under, which ties it to
    // its row in voucher_ledger_entries.
    EXPECT_EQ(at("voucher_bill_allocations", bills[0], "line_no"), "1");
    EXPECT_EQ(at("voucher_bill_allocations", bills[0], "ledger"), "Ravi Stores");
    EXPECT_EQ(at("voucher_bill_allocations", bills[0], "bill_name"), "S/1");
    EXPECT_EQ(at("voucher_bill_allocations", bills[0], "bill_type"), "New Ref");
    EXPECT_EQ(at("voucher_bill_allocations", bills[0], "amount"), "1000.00");
    // A type without a name is enough for a row: money on account has no bill to name. Its sibling
    // with both texts empty was left out although it had an amount.
    EXPECT_EQ(at("voucher_bill_allocations", bills[1], "bill_name"), "");
    EXPECT_EQ(at("voucher_bill_allocations", bills[1], "bill_type"), "On Account");

    const Rows& costs = r.rows("voucher_cost_allocations");
    ASSERT_EQ(costs.size(), 2u);  // the centre without a name gives none
    EXPECT_EQ(at("voucher_cost_allocations", costs[0], "line_no"), "2");
    EXPECT_EQ(at("voucher_cost_allocations", costs[0], "ledger"), "Sales");
    EXPECT_EQ(at("voucher_cost_allocations", costs[0], "cost_category"), "Regions");
    EXPECT_EQ(at("voucher_cost_allocations", costs[0], "cost_centre"), "North");
    // The sign is turned as on the ledger line: -600.00 for North and -400.00 for South make up
    // the -1000.00 of Sales.
    EXPECT_EQ(at("voucher_cost_allocations", costs[0], "amount"), "-600.00");
    EXPECT_EQ(at("voucher_cost_allocations", costs[1], "cost_centre"), "South");

    const Rows& items = r.rows("voucher_inventory_entries");
    ASSERT_EQ(items.size(), 1u);
    // The ledger is the first accounting allocation that has a name, so the empty one is passed
    // over and Other is not used. ISDEEMEDPOSITIVE is No, which makes both quantities negative,
    // and the amount of 1000.00 turns to -1000.00. The unit comes from the text " 10 Nos", while
    // the rate loses its "/Nos".
    struct Expect item[] = {
        {"line_no", "1"},         {"stock_item", "Bolt"},        {"ledger", "Sales"},
        {"quantity", "-10.0000"}, {"billed_quantity", "-9.0000"}, {"unit", "Nos"},
        {"rate", "100.0000"},     {"discount_percent", "2.5000"}, {"amount", "-1000.00"},
        {"gst_rate", "18.00"},    {"hsn_code", "7318"},          {"base_voucher_type", "Sales"},
    };
    for (const auto& e : item) EXPECT_EQ(at("voucher_inventory_entries", items[0], e.column), e.value) << e.column;

    const Rows& batches = r.rows("voucher_batch_allocations");
    // Three batches are in the XML. A batch name alone gives no row, but the third batch, with a
    // quantity and an amount and no godown, does.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "line_no"), "1");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "stock_item"), "Bolt");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "godown"), "Main");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "destination_godown"), "Shop");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "batch_name"), "B1");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "quantity"), "-6.0000");  // the line's sign
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "amount"), "-600.00");
    EXPECT_EQ(at("voucher_batch_allocations", batches[1], "godown"), "");
    EXPECT_EQ(at("voucher_batch_allocations", batches[1], "quantity"), "-4.0000");

    // Maps are compared whole, so a counter that stayed at zero must be absent, not present with
    // 0. The entries without a name leave no trace in the counters either.
    const std::map<std::string, std::int64_t> counters = {{"vouchers_items_in_all_list", 1}};
    EXPECT_EQ(r.counters, counters);
}

// The voucher's type is Dispatch and the decision is made on its base type, Delivery Note. Its
// bill and its cost allocation go together with the ledger lines they stand under.
TEST(ExtractVouchers, DeliveryNoteKeepsItsStockButNotItsLedgerLines) {
    VoucherRows r = run(
        "<VOUCHER><GUID>c-0002</GUID><DATE>20240406</DATE><VOUCHERTYPENAME>Dispatch</VOUCHERTYPENAME>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Ravi Stores</LEDGERNAME><AMOUNT>-500.00</AMOUNT>"
        "<BILLALLOCATIONS.LIST><NAME>D/1</NAME><AMOUNT>-500.00</AMOUNT></BILLALLOCATIONS.LIST>"
        "</ALLLEDGERENTRIES.LIST>"
        "<ALLLEDGERENTRIES.LIST><AMOUNT>-1.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>500.00</AMOUNT>"
        "<CATEGORYALLOCATIONS.LIST><CATEGORY>C</CATEGORY><COSTCENTREALLOCATIONS.LIST><NAME>N</NAME>"
        "<AMOUNT>500.00</AMOUNT></COSTCENTREALLOCATIONS.LIST></CATEGORYALLOCATIONS.LIST>"
        "</ALLLEDGERENTRIES.LIST>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"
        "<ACTUALQTY> 5 Nos</ACTUALQTY><AMOUNT>500.00</AMOUNT></ALLINVENTORYENTRIES.LIST>"
        "</VOUCHER>");
    ASSERT_EQ(r.rows("vouchers").size(), 1u);
    EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "base_voucher_type"), "Delivery Note");
    EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "voucher_type"), "Dispatch");
    // The amount comes from the ledger lines that are kept, and none is kept here, so the 500.00
    // in the XML does not appear.
    EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "amount"), "0.00");
    EXPECT_TRUE(r.rows("voucher_ledger_entries").empty());
    EXPECT_TRUE(r.rows("voucher_bill_allocations").empty());
    EXPECT_TRUE(r.rows("voucher_cost_allocations").empty());
    ASSERT_EQ(r.rows("voucher_inventory_entries").size(), 1u);
    EXPECT_EQ(at("voucher_inventory_entries", r.rows("voucher_inventory_entries")[0], "quantity"), "-5.0000");
    EXPECT_EQ(at("voucher_inventory_entries", r.rows("voucher_inventory_entries")[0], "base_voucher_type"),
              "Delivery Note");
    // Three ledger entries are in the XML but 2 are counted: the one without a ledger name would
    // not have been a row anyway.
    const std::map<std::string, std::int64_t> counters = {{"non_accounting_ledger_lines_skipped", 2},
                                                          {"vouchers_items_in_all_list", 1}};
    EXPECT_EQ(r.counters, counters);
}

// An order moves neither money nor stock, so its lines are counted and dropped and the voucher row
// alone remains.
TEST(ExtractVouchers, SalesOrderKeepsOnlyItsVoucherRow) {
    VoucherRows r = run(
        "<VOUCHER><GUID>c-0003</GUID><DATE>20240407</DATE><VOUCHERTYPENAME>Sales Order</VOUCHERTYPENAME>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Ravi Stores</LEDGERNAME><AMOUNT>-500.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ACTUALQTY> 5 Nos</ACTUALQTY>"
        "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME></BATCHALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Nut</STOCKITEMNAME></ALLINVENTORYENTRIES.LIST>"
        "<INVENTORYENTRIESIN.LIST><STOCKITEMNAME>never read</STOCKITEMNAME></INVENTORYENTRIESIN.LIST>"
        "</VOUCHER>");
    EXPECT_EQ(r.rows("vouchers").size(), 1u);
    // Starts at 1 because the first table is "vouchers", which holds the one row checked above.
    for (std::size_t i = 1; i < VOUCHER_TABLES.size(); ++i) EXPECT_TRUE(r.tables[i].empty()) << VOUCHER_TABLES[i];
    // Two item lines are counted, not three. The common list has items, so the incoming list is
    // not looked at, and the batch under Bolt is not counted on its own.
    const std::map<std::string, std::int64_t> counters = {{"non_accounting_ledger_lines_skipped", 1},
                                                          {"order_item_lines_skipped", 2},
                                                          {"vouchers_items_in_all_list", 1}};
    EXPECT_EQ(r.counters, counters);
}

// Which base types leave out ledger lines, inventory lines or both. The names are matched
// exactly, so each is spelt out here as Tally names its predefined types; a type of the
// user's under one of them behaves as its base type does.
TEST(ExtractVouchers, BaseTypesThatLeaveLinesOut) {
    // The two flags say which kind of line survives. The last two bases differ from a known name
    // only in case or by one letter, and they keep both kinds as any ordinary type does.
    struct Case {
        const char* base;
        bool ledger_lines;
        bool item_lines;
    } cases[] = {
        {"Material In", false, true},        {"Material Out", false, true},
        {"Receipt Note", false, true},       {"Delivery Note", false, true},
        {"Rejections In", false, true},      {"Physical Stock", false, true},
        {"Rejections Out", false, true},     {"Memorandum", false, true},
        {"Sales Order", false, false},       {"Purchase Order", false, false},
        {"Job Work In Order", false, false}, {"Job Work Out Order", false, false},
        {"Sales", true, true},               {"Stock Journal", true, true},
        {"delivery note", true, true},       {"Sales Orders", true, true},
    };
    for (const auto& c : cases) {
        const std::string base = c.base;
        // The voucher is of type Mine, so the base type can be reached only through the mapping;
        // testing the base name directly would not show that a user's type follows it.
        const TypeMapping types = base_voucher_types({{base, base}, {"Mine", base}});
        VoucherRows r = run(
            "<VOUCHER><GUID>g</GUID><VOUCHERTYPENAME>Mine</VOUCHERTYPENAME>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Party</LEDGERNAME><AMOUNT>-10.00</AMOUNT>"
            "<BILLALLOCATIONS.LIST><NAME>B</NAME></BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Stock</LEDGERNAME><AMOUNT>10.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
            "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ACTUALQTY> 1 Nos</ACTUALQTY>"
            "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME></BATCHALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>"
            "</VOUCHER>",
            types);
        ASSERT_EQ(r.rows("vouchers").size(), 1u) << base;
        EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "base_voucher_type"), base);
        // With ledger lines kept, the amount is the 10.00 of the debit line; without them it is
        // 0.00, whatever the XML says.
        EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "amount"), c.ledger_lines ? "10.00" : "0.00") << base;
        EXPECT_EQ(r.rows("voucher_ledger_entries").size(), c.ledger_lines ? 2u : 0u) << base;
        EXPECT_EQ(r.rows("voucher_bill_allocations").size(), c.ledger_lines ? 1u : 0u) << base;
        EXPECT_EQ(r.rows("voucher_inventory_entries").size(), c.item_lines ? 1u : 0u) << base;
        EXPECT_EQ(r.rows("voucher_batch_allocations").size(), c.item_lines ? 1u : 0u) << base;
        // Built anew for each case, with a key added only where lines are dropped, since the whole
        // map is compared. Two ledger lines and one item line are in the XML, hence 2 and 1. The
        // list that held the items is counted even when they are dropped.
        std::map<std::string, std::int64_t> counters = {{"vouchers_items_in_all_list", 1}};
        if (!c.ledger_lines) counters["non_accounting_ledger_lines_skipped"] = 2;
        if (!c.item_lines) counters["order_item_lines_skipped"] = 1;
        EXPECT_EQ(r.counters, counters) << base;
    }
}

// The common list holds a single entry without an item name, which does not count as having items,
// so the separate in and out lists are read instead. The out list comes first in the XML, yet the
// in lines are numbered first. An entry without an item name in the in list takes no number.
TEST(ExtractVouchers, StockJournalNumbersItsInAndOutLinesTogether) {
    VoucherRows r = run(
        "<VOUCHER><GUID>c-0004</GUID><DATE>20240408</DATE><VOUCHERTYPENAME>Stock Journal</VOUCHERTYPENAME>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME></STOCKITEMNAME><ACTUALQTY> 1 Nos</ACTUALQTY>"
        "</ALLINVENTORYENTRIES.LIST>"
        "<INVENTORYENTRIESOUT.LIST><STOCKITEMNAME>Steel</STOCKITEMNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"
        "<ACTUALQTY> 2 Kgs</ACTUALQTY><AMOUNT>200.00</AMOUNT>"
        "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><ACTUALQTY> 2 Kgs</ACTUALQTY>"
        "<AMOUNT>200.00</AMOUNT></BATCHALLOCATIONS.LIST></INVENTORYENTRIESOUT.LIST>"
        "<INVENTORYENTRIESIN.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
        "<ACTUALQTY> 10 Nos</ACTUALQTY><AMOUNT>-200.00</AMOUNT>"
        "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><ACTUALQTY> 10 Nos</ACTUALQTY>"
        "<AMOUNT>-200.00</AMOUNT></BATCHALLOCATIONS.LIST></INVENTORYENTRIESIN.LIST>"
        "<INVENTORYENTRIESIN.LIST><ACTUALQTY> 3 Nos</ACTUALQTY></INVENTORYENTRIESIN.LIST>"
        "<INVENTORYENTRIESIN.LIST><STOCKITEMNAME>Nut</STOCKITEMNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
        "<ACTUALQTY> 4 Nos</ACTUALQTY></INVENTORYENTRIESIN.LIST>"
        "</VOUCHER>");
    const Rows& items = r.rows("voucher_inventory_entries");
    ASSERT_EQ(items.size(), 3u);
    // The columns are line_no, stock_item, quantity, unit and amount. Stock coming in is positive
    // and stock going out negative, in quantity and in amount; Nut has no amount in the XML and
    // gets 0.00.
    const char* expected[][5] = {
        // the in side first, then the out side, numbered across both
        {"1", "Bolt", "10.0000", "Nos", "200.00"},
        {"2", "Nut", "4.0000", "Nos", "0.00"},
        {"3", "Steel", "-2.0000", "Kgs", "-200.00"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(at("voucher_inventory_entries", items[i], "line_no"), expected[i][0]) << i;
        EXPECT_EQ(at("voucher_inventory_entries", items[i], "stock_item"), expected[i][1]) << i;
        EXPECT_EQ(at("voucher_inventory_entries", items[i], "quantity"), expected[i][2]) << i;
        EXPECT_EQ(at("voucher_inventory_entries", items[i], "unit"), expected[i][3]) << i;
        EXPECT_EQ(at("voucher_inventory_entries", items[i], "amount"), expected[i][4]) << i;
    }
    const Rows& batches = r.rows("voucher_batch_allocations");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "line_no"), "1");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "quantity"), "10.0000");
    EXPECT_EQ(at("voucher_batch_allocations", batches[0], "amount"), "200.00");
    EXPECT_EQ(at("voucher_batch_allocations", batches[1], "line_no"), "3");
    EXPECT_EQ(at("voucher_batch_allocations", batches[1], "stock_item"), "Steel");
    EXPECT_EQ(at("voucher_batch_allocations", batches[1], "quantity"), "-2.0000");
    EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "amount"), "0.00");  // no ledger line
    // The voucher is counted under the in and out lists alone, although the common list was
    // present in the XML.
    const std::map<std::string, std::int64_t> counters = {{"vouchers_items_in_in_out_lists", 1}};
    EXPECT_EQ(r.counters, counters);
}

// The rate is built from the IGST, CGST and SGST/UTGST heads. Cess is left out, so 9 + 9 with a
// cess of 12 stays 18.00, and an IGST of 0 does not hide the two halves: 2.5 + 2.5 gives 5.00. The
// last case adds up to 0.125, halfway between 0.12 and 0.13, and the even digit wins.
TEST(ExtractVouchers, GstRateOfALine) {
    struct Case {
        const char* name;
        const char* details;
        const char* expected;
    } cases[] = {
        {"IGST 18", "<R><GSTRATEDUTYHEAD>IGST</GSTRATEDUTYHEAD><GSTRATE> 18</GSTRATE></R>", "18.00"},
        {"CGST 9 + SGST/UTGST 9",
         "<R><GSTRATEDUTYHEAD>CGST</GSTRATEDUTYHEAD><GSTRATE> 9</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>SGST/UTGST</GSTRATEDUTYHEAD><GSTRATE> 9</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>Cess</GSTRATEDUTYHEAD><GSTRATE> 12</GSTRATE></R>",
         "18.00"},
        {"IGST 0 with 2.5 + 2.5",
         "<R><GSTRATEDUTYHEAD>IGST</GSTRATEDUTYHEAD><GSTRATE>0</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>CGST</GSTRATEDUTYHEAD><GSTRATE>2.5</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>SGST/UTGST</GSTRATEDUTYHEAD><GSTRATE>2.5</GSTRATE></R>",
         "5.00"},
        {"none", "", "0.00"},
        {"a later entry of a head replaces the earlier",
         "<R><GSTRATEDUTYHEAD>IGST</GSTRATEDUTYHEAD><GSTRATE>28</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>IGST</GSTRATEDUTYHEAD><GSTRATE>12</GSTRATE></R>",
         "12.00"},
        {"CGST alone", "<R><GSTRATEDUTYHEAD>CGST</GSTRATEDUTYHEAD><GSTRATE>6</GSTRATE></R>", "6.00"},
        {"rounded once, ties to even",
         "<R><GSTRATEDUTYHEAD>CGST</GSTRATEDUTYHEAD><GSTRATE>0.0625</GSTRATE></R>"
         "<R><GSTRATEDUTYHEAD>SGST/UTGST</GSTRATEDUTYHEAD><GSTRATE>0.0625</GSTRATE></R>",
         "0.12"},
    };
    for (const auto& c : cases) {
        std::string details = c.details;
        // The cases write R for the long element name, which is put back here. Both loops come to
        // an end because the text put in does not contain the short tag again.
        std::string::size_type p;
        while ((p = details.find("<R>")) != std::string::npos) details.replace(p, 3, "<RATEDETAILS.LIST>");
        while ((p = details.find("</R>")) != std::string::npos) details.replace(p, 4, "</RATEDETAILS.LIST>");
        Element line = test::xml("<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME>" + details +
                                 "</ALLINVENTORYENTRIES.LIST>");
        // The function is first asked directly, on a line element of its own, and then through a
        // whole voucher.
        EXPECT_EQ(gst_rate(line).to_string(), c.expected) << c.name;
        // The voucher rows use the same rule.
        VoucherRows r = run("<VOUCHER><GUID>g</GUID><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>" +
                            std::string("<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME>") + details +
                            "</ALLINVENTORYENTRIES.LIST></VOUCHER>");
        // The row is indexed in the next check, so exactly one has to exist.
        ASSERT_EQ(r.rows("voucher_inventory_entries").size(), 1u) << c.name;
        EXPECT_EQ(at("voucher_inventory_entries", r.rows("voucher_inventory_entries")[0], "gst_rate"), c.expected)
            << c.name;
    }
}

// Bolt's actual quantity is a bare number, so its unit Box is taken from the billed quantity. Nut
// has units in both texts, and they differ to show which one is preferred.
TEST(ExtractVouchers, UnitFallsBackToTheBilledQuantity) {
    VoucherRows r = run(
        "<VOUCHER><GUID>g</GUID><VOUCHERTYPENAME>Purchase</VOUCHERTYPENAME>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
        "<ACTUALQTY> 10</ACTUALQTY><BILLEDQTY> 10 Box</BILLEDQTY><AMOUNT>-50.00</AMOUNT></ALLINVENTORYENTRIES.LIST>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Nut</STOCKITEMNAME><ACTUALQTY> 2 Nos</ACTUALQTY>"
        "<BILLEDQTY> 2 Pcs</BILLEDQTY></ALLINVENTORYENTRIES.LIST>"
        "</VOUCHER>");
    const Rows& items = r.rows("voucher_inventory_entries");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(at("voucher_inventory_entries", items[0], "quantity"), "10.0000");
    EXPECT_EQ(at("voucher_inventory_entries", items[0], "billed_quantity"), "10.0000");
    EXPECT_EQ(at("voucher_inventory_entries", items[0], "unit"), "Box");
    EXPECT_EQ(at("voucher_inventory_entries", items[0], "amount"), "50.00");
    // The line has no accounting allocation, so the ledger is an empty text and the row is still
    // built.
    EXPECT_EQ(at("voucher_inventory_entries", items[0], "ledger"), "");
    EXPECT_EQ(at("voucher_inventory_entries", items[1], "unit"), "Nos");  // the actual unit first
    // Nut has no ISDEEMEDPOSITIVE, which is read like a No: the 2 Nos go out. Bolt says Yes and
    // stays positive.
    EXPECT_EQ(at("voucher_inventory_entries", items[1], "quantity"), "-2.0000");
    EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "base_voucher_type"), "Purchase");
}

// Four vouchers go in and one comes out. The first has no GUID and the second only spaces, and
// both are passed over; the third is optional and is skipped with a count. The cancelled one is
// kept with its flags, so that readers of the table can decide about it.
TEST(ExtractVouchers, VouchersPassedOverSkippedOrKeptWithFlags) {
    VoucherRows r = run(
        "<VOUCHER><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>X</LEDGERNAME><AMOUNT>-1.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>"
        "<VOUCHER><GUID>  </GUID></VOUCHER>"
        "<VOUCHER><GUID>opt</GUID><ISOPTIONAL>Yes</ISOPTIONAL><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>X</LEDGERNAME><AMOUNT>-1.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>"
        "<VOUCHER><GUID>cancelled</GUID><ISCANCELLED>Yes</ISCANCELLED><ISPOSTDATED>Yes</ISPOSTDATED>"
        "<VOUCHERTYPENAME>Unknown Type</VOUCHERTYPENAME><DATE>not a date</DATE>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>X</LEDGERNAME><AMOUNT>-0.004</AMOUNT></ALLLEDGERENTRIES.LIST>"
        "</VOUCHER>");
    const Rows& v = r.rows("vouchers");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(at("vouchers", v[0], "guid"), "cancelled");
    EXPECT_EQ(at("vouchers", v[0], "is_cancelled"), "1");
    EXPECT_EQ(at("vouchers", v[0], "is_post_dated"), "1");
    EXPECT_EQ(at("vouchers", v[0], "is_invoice"), "0");
    EXPECT_EQ(at("vouchers", v[0], "base_voucher_type"), "Unknown Type");  // not among the types: itself
    // The text "not a date" does not read and becomes the epoch date. The voucher is kept all the
    // same.
    EXPECT_EQ(at("vouchers", v[0], "date"), "1970-01-01");
    // The element is absent from the XML, and the number is then 0.
    EXPECT_EQ(at("vouchers", v[0], "master_id"), "0");
    // The only ledger amount is -0.004, which rounds to 0.00 at two places. Its line still gives a
    // row, as checked next: a zero amount is no reason to leave a line out.
    EXPECT_EQ(at("vouchers", v[0], "amount"), "0.00");
    ASSERT_EQ(r.rows("voucher_ledger_entries").size(), 1u);
    EXPECT_EQ(at("voucher_ledger_entries", r.rows("voucher_ledger_entries")[0], "amount"), "0.00");
    // Only the optional voucher is counted. The two without a usable GUID leave no counter.
    const std::map<std::string, std::int64_t> counters = {{"optional_skipped", 1}};
    EXPECT_EQ(r.counters, counters);
}

// Three vouchers with two ledger lines each give six rows, which must come voucher by voucher,
// with the line number starting again at 1 for each voucher.
TEST(ExtractVouchers, RowsKeepTheOrderOfVouchersAndLines) {
    std::string many;
    for (int i = 1; i <= 3; ++i) {
        std::string n = std::to_string(i);
        many += "<VOUCHER><GUID>g" + n + "</GUID><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
                "<ALLLEDGERENTRIES.LIST><LEDGERNAME>A" + n + "</LEDGERNAME></ALLLEDGERENTRIES.LIST>"
                "<ALLLEDGERENTRIES.LIST><LEDGERNAME>B" + n + "</LEDGERNAME></ALLLEDGERENTRIES.LIST></VOUCHER>";
    }
    VoucherRows r = run(many);
    ASSERT_EQ(r.rows("vouchers").size(), 3u);
    const Rows& lines = r.rows("voucher_ledger_entries");
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        std::string n = std::to_string(i / 2 + 1);
        EXPECT_EQ(at("voucher_ledger_entries", lines[i], "voucher_guid"), "g" + n) << i;
        EXPECT_EQ(at("voucher_ledger_entries", lines[i], "ledger"), (i % 2 ? "B" : "A") + n) << i;
        EXPECT_EQ(at("voucher_ledger_entries", lines[i], "line_no"), i % 2 ? "2" : "1") << i;
    }
    // No voucher has items and nothing was skipped, so there are no counters at all.
    EXPECT_TRUE(r.counters.empty());
    // A name outside the voucher tables throws, even one that is a table elsewhere; an empty
    // result would hide a misspelt name.
    EXPECT_THROW(r.rows("ledgers"), std::out_of_range);
}

// Tally's answer as it arrives: UTF-16 little-endian without a mark, in small reads.
class PieceReader final : public Reader {
public:
    // Takes the bytes by value and keeps them, so the reader does not depend on the caller's
    // string after it has been handed to a stream.
    explicit PieceReader(std::string bytes) : bytes_(std::move(bytes)) {}
    // Copies as much as was asked for or as much as is left, whichever is smaller, and moves on by
    // that amount. Once all bytes are given out it returns 0, which marks the end.
    std::size_t read(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    // Number of bytes already handed out. It does not pass the size of bytes_, so the subtraction
    // in read() cannot wrap around.
    std::size_t at_ = 0;
};

// Puts a zero byte after each character, the high half of its two-byte unit: "A" becomes 0x41
// 0x00. This is right for ASCII only; a character outside it would need a real conversion.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The answer has what hand-written samples lack: type attributes, line breaks between elements, a
// prefix UDF that is declared nowhere, and a reference to control character 4, which XML 1.0 does
// not allow. The type written as that character followed by " Sales" has to come out as plain
// Sales, or its base type would not be found.
TEST(ExtractVouchers, VouchersStreamedFromATallyAnswer) {
    std::string answer =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA><COLLECTION>\r\n"
        "<VOUCHER REMOTEID=\"c-1\" VCHTYPE=\"Sales\">\r\n <DATE TYPE=\"Date\">20240405</DATE>\r\n"
        " <GUID TYPE=\"String\">c-1</GUID>\r\n <VOUCHERTYPENAME>&#4; Sales</VOUCHERTYPENAME>\r\n"
        " <UDF:SALESMAN.LIST DESC=\"`Salesman`\"><UDF:SALESMAN>Ravi</UDF:SALESMAN></UDF:SALESMAN.LIST>\r\n"
        " <ALLLEDGERENTRIES.LIST>\r\n  <LEDGERNAME TYPE=\"String\">Ravi Stores</LEDGERNAME>\r\n"
        "  <AMOUNT TYPE=\"Amount\">-1180.00</AMOUNT>\r\n </ALLLEDGERENTRIES.LIST>\r\n"
        " <ALLLEDGERENTRIES.LIST>\r\n  <LEDGERNAME>Sales</LEDGERNAME>\r\n  <AMOUNT>1180.00</AMOUNT>\r\n"
        " </ALLLEDGERENTRIES.LIST>\r\n</VOUCHER>\r\n"
        "<VOUCHER><GUID>c-2</GUID><VOUCHERTYPENAME>Dispatch</VOUCHERTYPENAME><DATE>20240406</DATE>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Ravi Stores</LEDGERNAME></ALLLEDGERENTRIES.LIST>"
        "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Bolt</STOCKITEMNAME><ACTUALQTY> 5 Nos</ACTUALQTY>"
        "</ALLINVENTORYENTRIES.LIST></VOUCHER>\r\n"
        "</COLLECTION></DATA></BODY></ENVELOPE>\r\n";
    // The result must not depend on where the reads end. Seven bytes is an odd number, so such a
    // read stops in the middle of a two-byte character as well as inside tags; the last size is
    // the one the client itself defines.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{64}, tally::READ_SIZE}) {
        // Each round needs its own reader and stream, because reading uses them up.
        ElementStream stream =
            tally::iter_elements(std::make_unique<PieceReader>(utf16le(answer)), "VOUCHER", "Voucher", chunk);
        auto source = source_of(stream);
        VoucherRows r = vouchers(source, "Acme", BASE_TYPES);
        check_shapes(r);
        ASSERT_EQ(r.rows("vouchers").size(), 2u) << chunk;
        EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "voucher_type"), "Sales") << chunk;
        EXPECT_EQ(at("vouchers", r.rows("vouchers")[0], "amount"), "1180.00") << chunk;
        EXPECT_EQ(at("vouchers", r.rows("vouchers")[1], "base_voucher_type"), "Delivery Note") << chunk;
        ASSERT_EQ(r.rows("voucher_ledger_entries").size(), 2u) << chunk;
        // Both ledger rows come from the first voucher, so the second row is its Sales line. The
        // Dispatch voucher adds none, as its base type is Delivery Note.
        EXPECT_EQ(at("voucher_ledger_entries", r.rows("voucher_ledger_entries")[1], "ledger"), "Sales") << chunk;
        ASSERT_EQ(r.rows("voucher_inventory_entries").size(), 1u) << chunk;
        EXPECT_EQ(at("voucher_inventory_entries", r.rows("voucher_inventory_entries")[0], "voucher_guid"), "c-2")
            << chunk;
        // The skipped ledger line and the item list both belong to the second voucher. The first
        // has no items and adds no counter.
        const std::map<std::string, std::int64_t> counters = {{"non_accounting_ledger_lines_skipped", 1},
                                                              {"vouchers_items_in_all_list", 1}};
        EXPECT_EQ(r.counters, counters) << chunk;
    }
}

// A complete voucher comes before the error, so the extraction is already under way when the error
// is met. It must end in an exception and not in a result holding only the first voucher.
TEST(ExtractVouchers, ATallyErrorWhileStreamingPassesThrough) {
    std::string answer =
        "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHER><GUID>c-1</GUID></VOUCHER>"
        "<LINEERROR>Could not find Report 'X'</LINEERROR></COLLECTION></DATA></BODY></ENVELOPE>";
    ElementStream stream = tally::iter_elements(std::make_unique<PieceReader>(utf16le(answer)), "VOUCHER", "Voucher");
    auto source = source_of(stream);
    try {
        // The error comes up inside this call, which draws the elements from the stream one after
        // another. If the call returns, the next line fails the test.
        vouchers(source, "Acme", BASE_TYPES);
        FAIL() << "no error";
    } catch (const TallyError& e) {
        // The text of the LINEERROR element is passed on unchanged behind a fixed prefix. Catching
        // TallyError by type also shows that the extraction does not turn it into a different
        // error.
        EXPECT_STREQ(e.what(), "Tally error: Could not find Report 'X'");
    }
}

}  // namespace
}  // namespace orvane::extract
