// Values checked as their rows are built: beyond the column's range fails with the table, the
// object and the field; texts that do not read are counted with the first few of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "extract_fixture.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/row_checks.h"
#include "orvane/extract/vouchers.h"
#include "orvane/values/errors.h"

namespace orvane::extract {
namespace {

// Nests the objects at BODY/DATA/COLLECTION, the path that collection() follows. The helpers below
// pass on children of that inner element, while the unit and group extractions in the last test
// take the whole tree.
Element envelope(const std::string& objects) {
    return test::xml("<ENVELOPE><BODY><DATA><COLLECTION>" + objects + "</COLLECTION></DATA></BODY></ENVELOPE>");
}

// The result of find() is dereferenced unchecked, so this fits only trees that have the path, such
// as those made by envelope(). The reference points into root, which has to outlive it.
const Element& collection(const Element& root) { return *root.find("BODY/DATA/COLLECTION"); }

// Keeps the tree in a local until ledgers() has returned, because source is drawn from its
// children; the three helpers that follow do the same. A test that looks only at the failure
// passes no Unread.
LedgerRows ledgers_of(const std::string& xml, Unread* unread = nullptr) {
    Element root = envelope(xml);
    auto source = test::children_of(collection(root), "LEDGER");
    return ledgers(source, "Acme", {}, unread);
}

VoucherRows vouchers_of(const std::string& xml, Unread* unread = nullptr) {
    Element root = envelope(xml);
    auto source = test::children_of(collection(root), "VOUCHER");
    return vouchers(source, "Acme", base_voucher_types({{"Sales", "Sales"}}), unread);
}

StockItemRows items_of(const std::string& xml, Unread* unread = nullptr) {
    Element root = envelope(xml);
    auto source = test::children_of(collection(root), "STOCKITEM");
    return stock_items(source, "Acme", unread);
}

// The dates are fixed for all callers. The first, 30 April 2024, is the one a failure message
// carries as "as of 2024-04-30".
Rows closing_of(const std::string& xml, Unread* unread = nullptr) {
    Element root = envelope(xml);
    auto source = test::children_of(collection(root), "STOCKITEM");
    return stock_closing(source, "Acme", Date{2024, 4, 30}, Date{2024, 4, 1}, unread);
}

// Turns the outcome into one comparable string: a SyncError gives its text and a normal return
// gives "(no failure)". An exception outside SyncError is not caught here and fails the test
// through gtest.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SyncError& e) {
        return e.what();
    }
    return "(no failure)";
}

// One ledger with one opening bill, so a test can vary the balance, the bill date or both. The row
// carries the opposite sign of the text: 12345678901234567890 is reported below as
// -12345678901234567890.00.
std::string ledger(const std::string& opening, const std::string& bill_date = "20240401") {
    return "<LEDGER NAME=\"Cash\"><GUID>g-1</GUID><OPENINGBALANCE>" + opening +
           "</OPENINGBALANCE><BILLALLOCATIONS.LIST><NAME>B1</NAME><BILLDATE>" + bill_date +
           "</BILLDATE></BILLALLOCATIONS.LIST></LEDGER>";
}

// No ISDEEMEDPOSITIVE is given, and the quantity then counts as going out: 123456789012345 Nos is
// reported as -123456789012345.0000. The amount changes sign too, so -99999999999999999 is
// reported as positive.
std::string voucher(const std::string& date, const std::string& amount, const std::string& qty = " 1 Nos") {
    return "<VOUCHER><GUID>v-1</GUID><DATE>" + date +
           "</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME>"
           "<AMOUNT>" + amount + "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Nut"
           "</STOCKITEMNAME><ACTUALQTY>" + qty + "</ACTUALQTY></ALLINVENTORYENTRIES.LIST></VOUCHER>";
}

// Money holds 16 digits before the point, 4-place decimals 14, dates 1900 to 2299: the
// ClickHouse columns of every table. The first value beyond fails the extraction, named.
TEST(RowChecks, ValuesBeyondTheirColumnFailNamingTableObjectAndField) {
    struct Case {
        const char* name;
        std::function<void()> extract;
        std::string message;  // "" when the rows are built
    } cases[] = {
        {"16 digits of money", [] { ledgers_of(ledger("-9999999999999999.99")); }, ""},
        {"17 digits of money", [] { ledgers_of(ledger("-10000000000000000.00")); },
         "ledgers 'Cash': opening_balance 10000000000000000.00 is beyond what the column holds (at most 16 digits "
         "before the point)"},
        {"20 digits, negative", [] { ledgers_of(ledger("12345678901234567890")); },
         "ledgers 'Cash': opening_balance -12345678901234567890.00 is beyond what the column holds (at most 16 "
         "digits before the point)"},
        {"a bill of 1899", [] { ledgers_of(ledger("0", "18991231")); },
         "ledger_opening_bills 'Cash' bill 'B1': bill_date 1899-12-31 is beyond what the column holds (from "
         "1900-01-01 to 2299-12-31)"},
        {"a bill of 1900", [] { ledgers_of(ledger("0", "19000101")); }, ""},
        {"a voucher line's amount", [] { vouchers_of(voucher("20240401", "-99999999999999999")); },
         "voucher_ledger_entries voucher 'v-1' of 2024-04-01 line 1: amount 99999999999999999.00 is beyond what the "
         "column holds (at most 16 digits before the point)"},
        {"a voucher of 2300", [] { vouchers_of(voucher("23000101", "-1")); },
         "voucher_ledger_entries voucher 'v-1' of 2300-01-01 line 1: date 2300-01-01 is beyond what the column "
         "holds (from 1900-01-01 to 2299-12-31)"},
        {"a quantity of 15 digits", [] { vouchers_of(voucher("20240401", "-1", "123456789012345 Nos")); },
         "voucher_inventory_entries voucher 'v-1' of 2024-04-01 line 1: quantity -123456789012345.0000 is beyond "
         "what the column holds (at most 14 digits before the point)"},
        {"a stock item's rate",
         [] { items_of("<STOCKITEM NAME=\"Nut\"><OPENINGRATE>100000000000000/Nos</OPENINGRATE></STOCKITEM>"); },
         "stock_items 'Nut': opening_rate 100000000000000.0000 is beyond what the column holds (at most 14 digits "
         "before the point)"},
        {"month-end stock", [] { closing_of("<STOCKITEM NAME=\"Nut\"><CLOSINGVALUE>-1e2</CLOSINGVALUE>"
                                            "<CLOSINGBALANCE>99999999999999999 Nos</CLOSINGBALANCE></STOCKITEM>"); },
         "stock_item_monthly_closing 'Nut' as of 2024-04-30: closing_quantity 99999999999999999.0000 is beyond what "
         "the column holds (at most 14 digits before the point)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty message stands for the "(no failure)" of failure_of(), which lets passing and
        // failing cases share one comparison.
        EXPECT_EQ(failure_of(c.extract), c.message.empty() ? "(no failure)" : c.message);
    }
}

// One Unread is handed to both extractions and adds up across them. The ledgers bring three
// numbers (1e309, NaN and a lone minus) and one date, 31 February; the voucher brings its amount
// and its quantity, which makes 5 numbers and 1 date.
TEST(RowChecks, TextsThatDoNotReadAreCountedWithTheFirstFew) {
    Unread unread;
    LedgerRows l = ledgers_of(ledger("1e309", "20240231") + ledger("NaN") + ledger("-"), &unread);
    ASSERT_EQ(l.ledgers.size(), 3u);
    // A text that does not read does not drop its row: the balance becomes 0.00 and the impossible
    // bill date becomes EPOCH.
    EXPECT_EQ(std::get<Decimal>(l.ledgers[0][table("ledgers").index("opening_balance")]).to_string(), "0.00");
    EXPECT_EQ(std::get<Date>(l.opening_bills[0][table("ledger_opening_bills").index("bill_date")]), EPOCH);

    VoucherRows v = vouchers_of(voucher("20240401", "-", "x Nos"), &unread);
    ASSERT_EQ(v.rows("vouchers").size(), 1u);
    EXPECT_EQ(unread.numbers(), 5);
    EXPECT_EQ(unread.dates(), 1);
    // Examples stand in the order they were met, a ledger's balance before its bill. Three are
    // quoted; the third ledger's lone minus and both voucher texts are left to the dots.
    EXPECT_EQ(unread.summary(),
              "6 values did not read and were stored as 0 or 1970-01-01 (5 numbers, 1 date): "
              "ledgers.opening_balance '1e309' of 'Cash', ledger_opening_bills.bill_date '20240231' of 'Cash' bill "
              "'B1', ledgers.opening_balance 'NaN' of 'Cash', ...");

    // Blanks are Tally's zero; no texts, nothing counted.
    Unread none;
    // An empty balance, an empty bill date and a balance of spaces all pass without being counted.
    // So do the empty element and the leading space of " 7" in the item below.
    ledgers_of(ledger("", "") + ledger("  "), &none);
    items_of("<STOCKITEM NAME=\"Nut\"><OPENINGBALANCE/><ALTERID> 7</ALTERID></STOCKITEM>", &none);
    EXPECT_EQ(none.count(), 0);
}

TEST(RowChecks, EveryExtractionCountsWhatDidNotRead) {
    Unread unread;
    items_of("<STOCKITEM NAME=\"Nut\"><OPENINGVALUE>--</OPENINGVALUE><ALTERID>9e9</ALTERID>"
             "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><OPENINGBALANCE>NaN Nos</OPENINGBALANCE>"
             "</BATCHALLOCATIONS.LIST></STOCKITEM>",
             &unread);
    EXPECT_EQ(unread.count(), 3);
    // An item whose closing stock did not read gives no row, yet is counted.
    Rows closing = closing_of("<STOCKITEM NAME=\"Nut\"><CLOSINGBALANCE>NaN Nos</CLOSINGBALANCE></STOCKITEM>", &unread);
    EXPECT_TRUE(closing.empty());
    EXPECT_EQ(unread.count(), 4);
    Element units_root = envelope("<UNIT NAME=\"Nos\"><DECIMALPLACES>two</DECIMALPLACES></UNIT>");
    units(units_root, "Acme", &unread);
    Element groups_root = envelope("<GROUP NAME=\"Cash-in-hand\"><CLOSINGBALANCE>1.5e3</CLOSINGBALANCE></GROUP>");
    groups(groups_root, "Acme", &unread);
    // The unit's "two" and the group's "1.5e3" raise the count from 4 to 6, so a number written
    // with an exponent is counted as one that did not read.
    EXPECT_EQ(unread.count(), 6);
    // The count runs on to 6 while the kept examples stop at their limit, so the three checked
    // below all come from the first extraction.
    EXPECT_EQ(unread.examples().size(), Unread::EXAMPLES);
    EXPECT_EQ(unread.examples()[0], "stock_items.opening_value '--' of 'Nut'");
    EXPECT_EQ(unread.examples()[1], "stock_items.alter_id '9e9' of 'Nut'");
    EXPECT_EQ(unread.examples()[2], "stock_item_opening_batches.opening_quantity 'NaN Nos' of 'Nut' godown 'Main'");
}

}  // namespace
}  // namespace orvane::extract
