/*
 * Checks how Tally's master records become table rows. Each test parses an XML fixture and passes
 * it on either as a whole tree, as for groups, units and voucher types, or one element at a time
 * through an ElementSource, as for ledgers and stock items. The rows are then read back by column
 * name as text, so the decimal places are compared along with the value. Groups have to be
 * converted before ledgers, because the ledger conversion takes the map of primary groups and
 * natures built there. Amounts change sign on the way: a debit is negative in Tally's text and
 * positive in a row.
 */
#include <gtest/gtest.h>

#include <string>

#include "extract_fixture.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/source.h"

namespace orvane::extract {
namespace {

using orvane::testing::ListSource;

// A value of a row by column name, written as text for comparison.
std::string at(std::string_view table_name, const Row& row, std::string_view column) {
    // The position comes from the table's own definition, so a test doesn't depend on the order of
    // the columns.
    const Table& t = table(table_name);
    std::size_t i = t.index(column);
    // An unknown column or a row that is too short gives a marker text. The comparison then fails
    // with the column's name in its output instead of reading past the end of the row.
    if (i == std::string_view::npos || i >= row.size()) return "<no column " + std::string(column) + ">";
    const Value& v = row[i];
    // std::get_if gives null unless the value holds that very type, so at most one of these
    // branches is taken. A value of another type ends as "?".
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (auto d = std::get_if<Decimal>(&v)) return d->to_string();
    if (auto d = std::get_if<Date>(&v)) return d->iso();
    return "?";
}

// Holds rows against their table's definition. No rows at all pass, so the callers also check the
// number of rows.
void check_rows(std::string_view table_name, const Rows& rows) {
    for (const Row& row : rows) {
        // This assertion returns from the helper, not from the calling test. It keeps check_row
        // from being given a row of the wrong width.
        ASSERT_EQ(row.size(), table(table_name).width()) << table_name;
        check_row(table(table_name), row);
    }
}

// Wraps the objects in the path that the tests later look up as BODY/DATA/COLLECTION. The text is
// inserted as markup, so an ampersand in a name must already be written as &amp;. Objects with
// different tags can share one envelope.
Element envelope(const std::string& objects) {
    return test::xml("<ENVELOPE><BODY><DATA><COLLECTION>" + objects + "</COLLECTION></DATA></BODY></ENVELOPE>");
}

// The fetch texts go to Tally as they are: a field missing or misspelt here is a column that
// silently stays empty, so every text is compared whole.
TEST(ExtractMasters, FetchTexts) {
    // The order matters too, since the entries are compared with MASTER_FETCH by position.
    const FetchText expected[] = {
        {"Company", "Name, GUID, BooksFrom, StartingFrom"},
        {"Group",
         "Name, GUID, AlterID, Parent, IsRevenue, IsDeemedPositive, AffectsGrossProfit, "
         "OpeningBalance, ClosingBalance"},
        {"Ledger",
         "Name, GUID, AlterID, Parent, OpeningBalance, ClosingBalance, IsBillWiseOn, "
         "PartyGSTIN, LedStateName, LedGSTRegDetails.ApplicableFrom, "
         "LedGSTRegDetails.GSTIN, LedGSTRegDetails.GSTRegistrationType, "
         "LedMailingDetails.ApplicableFrom, LedMailingDetails.State, "
         "LedMailingDetails.PinCode, LedMailingDetails.Country, BillAllocations.Name, "
         "BillAllocations.BillDate, BillAllocations.OpeningBalance, "
         "BillAllocations.BillCreditPeriod, BillAllocations.IsAdvance"},
        {"VoucherType", "Name, GUID, AlterID, Parent, IsActive"},
        {"CostCentre", "Name, GUID, AlterID, Parent, Category"},
        {"Godown", "Name, GUID, AlterID, Parent"},
        {"Unit", "Name, GUID, AlterID, OriginalName, GSTRepUOM, DecimalPlaces"},
        {"StockGroup", "Name, GUID, AlterID, Parent"},
        {"StockCategory", "Name, GUID, AlterID, Parent"},
        {"StockItem",
         "Name, GUID, AlterID, Parent, Category, BaseUnits, OpeningBalance, OpeningRate, "
         "OpeningValue, ClosingBalance, ClosingRate, ClosingValue, "
         "HSNDetails.ApplicableFrom, HSNDetails.HSNCode, GSTDetails.ApplicableFrom, "
         "GSTDetails.HSNCode, BatchAllocations.GodownName, BatchAllocations.BatchName, "
         "BatchAllocations.OpeningBalance, BatchAllocations.OpeningRate, "
         "BatchAllocations.OpeningValue"},
    };
    // Must stop the test when the sizes differ, as the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(MASTER_FETCH.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(MASTER_FETCH[i].object_type, expected[i].object_type) << i;
        EXPECT_EQ(MASTER_FETCH[i].fetch, expected[i].fetch) << expected[i].object_type;
        // The lookup by object type has to give the same text as the table entry.
        EXPECT_EQ(master_fetch(expected[i].object_type), expected[i].fetch) << expected[i].object_type;
    }
    // An object type that isn't in the table throws instead of giving an empty fetch text.
    EXPECT_THROW(master_fetch("Voucher"), std::out_of_range);
    // These two texts are constants of their own beside the table, so the loop above doesn't cover
    // them.
    EXPECT_EQ(STOCK_CLOSING_FETCH, "Name, ClosingBalance, ClosingRate, ClosingValue");
    EXPECT_EQ(COMPANY_END_FETCH, "Name, LastVoucherDate, EndingAt");
}

TEST(ExtractMasters, CompanyRecordAndBooksEnd) {
    // Each company stands for one case: a near name, a repeated name, one date missing, an
    // unreadable date, and a last voucher after the period's end.
    Element root = envelope(
        "<COMPANY NAME=\"Acme Traders\"><GUID>wrong-one</GUID></COMPANY>"  // a near name does not match
        "<COMPANY NAME=\"Acme\"><GUID> c-guid </GUID><BOOKSFROM>20230401</BOOKSFROM>"
        "<LASTVOUCHERDATE>20240315</LASTVOUCHERDATE><ENDINGAT>20240331</ENDINGAT></COMPANY>"
        "<COMPANY NAME=\"Acme\"><GUID>second</GUID></COMPANY>"
        "<COMPANY NAME=\"Half\"><LASTVOUCHERDATE>20240315</LASTVOUCHERDATE></COMPANY>"
        "<COMPANY NAME=\"No Vouchers\"><LASTVOUCHERDATE>bad</LASTVOUCHERDATE><ENDINGAT>20240331</ENDINGAT></COMPANY>"
        "<COMPANY NAME=\"Late\"><LASTVOUCHERDATE>20240410</LASTVOUCHERDATE><ENDINGAT>20240331</ENDINGAT></COMPANY>"
        "<COMPANY NAME=\"NoBooks\"><GUID>x</GUID></COMPANY>");
    // Of the two companies named exactly "Acme" the first counts, so the GUID is "c-guid" with its
    // blanks trimmed, neither "wrong-one" nor "second".
    auto info = company_info(root, "Acme");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->guid, "c-guid");
    EXPECT_EQ(info->books_from, (Date{2023, 4, 1}));
    // A company without BOOKSFROM is still found and gets the epoch as its date, so a missing date
    // differs from a missing company.
    EXPECT_EQ(company_info(root, "NoBooks")->books_from, EPOCH);
    EXPECT_FALSE(company_info(root, "acme"));  // exact names only

    // The end of data is the later of the last voucher's date and the period's end. For Acme that
    // is 31 March rather than 15 March; for Late the voucher of 10 April lies beyond the period's
    // end of 31 March and wins.
    EXPECT_EQ(company_end(root, "Acme"), (Date{2024, 3, 31}));
    EXPECT_EQ(company_end(root, "Late"), (Date{2024, 4, 10}));
    // Half has a last voucher but no period end, and one date without the other gives no result.
    EXPECT_FALSE(company_end(root, "Half"));
    EXPECT_FALSE(company_end(root, "No Vouchers"));  // a period end alone is no end of data
    EXPECT_FALSE(company_end(root, "NoBooks"));
    EXPECT_FALSE(company_end(root, "Missing"));
}

// Groups: the name index, the walk to the primary group and the nature it gives.
TEST(ExtractMasters, GroupsWalkToTheirPrimaryGroup) {
    // The top level is written in three ways: "Primary" behind Tally's reserved-name mark, an
    // empty PARENT, and no PARENT at all. All three must give the parent "Primary". Ping and Pong
    // name each other, so following parents without a stop would never end.
    Element root = envelope(
        "<GROUP NAME=\"Current Assets\"><PARENT>&#4; Primary</PARENT><ISREVENUE>No</ISREVENUE>"
        "<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><OPENINGBALANCE>-100.00</OPENINGBALANCE>"
        "<GUID>g1</GUID><ALTERID> 5</ALTERID></GROUP>"
        "<GROUP NAME=\"Sundry Debtors\"><PARENT>Current Assets</PARENT><ISREVENUE>Yes</ISREVENUE>"
        "<AFFECTSGROSSPROFIT>Yes</AFFECTSGROSSPROFIT></GROUP>"
        "<GROUP NAME=\"Delhi Debtors\"><PARENT>Sundry Debtors</PARENT></GROUP>"
        "<GROUP NAME=\"Sales Accounts\"><PARENT></PARENT><ISREVENUE>Yes</ISREVENUE></GROUP>"
        "<GROUP NAME=\"Indirect Expenses\"><ISREVENUE>Yes</ISREVENUE><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE></GROUP>"
        "<GROUP NAME=\"Orphan\"><PARENT>Not A Group</PARENT><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE></GROUP>"
        "<GROUP NAME=\"Ping\"><PARENT>Pong</PARENT><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE></GROUP>"
        "<GROUP NAME=\"Pong\"><PARENT>Ping</PARENT><ISREVENUE>Yes</ISREVENUE></GROUP>"
        "<GROUP NAME=\"Under Ping\"><PARENT>Ping</PARENT></GROUP>"
        "<GROUP NAME=\"\"/>");
    GroupRows g = groups(root, "Acme");
    check_rows("groups", g.rows);
    // The fixture has ten groups; the one with an empty name gives no row.
    ASSERT_EQ(g.rows.size(), 9u);

    // The nature follows from two flags of the primary group. Not revenue and deemed positive
    // gives Assets, neither gives Liabilities, revenue alone gives Income, and both give Expenses.
    // Delhi Debtors leads to Sundry Debtors and on to Current Assets, whose flags No and Yes make
    // it Assets, although Sundry Debtors in between says it is revenue. Orphan names a parent that
    // isn't in the list, so it counts as its own primary group.
    struct Expect {
        const char* name;
        const char* parent;
        const char* primary;
        const char* nature;
        const char* is_revenue;
    } expected[] = {
        {"Current Assets", "Primary", "Current Assets", "Assets", "0"},
        {"Sundry Debtors", "Current Assets", "Current Assets", "Assets", "0"},  // flags of the primary group
        {"Delhi Debtors", "Sundry Debtors", "Current Assets", "Assets", "0"},
        {"Sales Accounts", "Primary", "Sales Accounts", "Income", "1"},
        {"Indirect Expenses", "Primary", "Indirect Expenses", "Expenses", "1"},
        {"Orphan", "Not A Group", "Orphan", "Liabilities", "0"},
        {"Ping", "Pong", "Ping", "Assets", "0"},  // the walk stops at the first group reached twice
        {"Pong", "Ping", "Pong", "Income", "1"},
        {"Under Ping", "Ping", "Ping", "Assets", "0"},
    };
    // Rows are matched by position, so this also checks that they keep the order of the document.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Row& row = g.rows[i];
        const Expect& e = expected[i];
        EXPECT_EQ(at("groups", row, "company"), "Acme") << e.name;
        EXPECT_EQ(at("groups", row, "name"), e.name) << e.name;
        EXPECT_EQ(at("groups", row, "parent"), e.parent) << e.name;
        EXPECT_EQ(at("groups", row, "primary_group"), e.primary) << e.name;
        EXPECT_EQ(at("groups", row, "nature"), e.nature) << e.name;
        EXPECT_EQ(at("groups", row, "is_revenue"), e.is_revenue) << e.name;
        // The map has to agree with the rows, because ledgers take their primary group and nature
        // from it. The assertion comes before any use of the iterator, which must not be read when
        // the name is missing.
        auto info = g.info.find(std::string(e.name));
        ASSERT_NE(info, g.info.end()) << e.name;
        EXPECT_EQ(info->second.primary_group, e.primary) << e.name;
        EXPECT_EQ(info->second.nature, e.nature) << e.name;
    }
    // Tally's -100.00 is a debit and is stored as 100.00. The closing balance isn't in the fixture
    // and reads as zero with two places.
    EXPECT_EQ(at("groups", g.rows[0], "opening_balance"), "100.00");
    EXPECT_EQ(at("groups", g.rows[0], "closing_balance"), "0.00");
    EXPECT_EQ(at("groups", g.rows[0], "guid"), "g1");
    EXPECT_EQ(at("groups", g.rows[0], "alter_id"), "5");
    // affects_gross_profit is the group's own flag, not its primary group's.
    EXPECT_EQ(at("groups", g.rows[1], "affects_gross_profit"), "1");
    // Delhi Debtors has no such flag and doesn't take over the Yes of its parent, Sundry Debtors.
    EXPECT_EQ(at("groups", g.rows[2], "affects_gross_profit"), "0");
}

TEST(ExtractMasters, RepeatedGroupNameKeepsFirstPlaceWithLastValues) {
    // A comes twice with different parents, and B lies between the two, which shows both whose
    // values count and which place is kept.
    Element root = envelope(
        "<GROUP NAME=\"A\"><PARENT>Primary</PARENT><GUID>first</GUID></GROUP>"
        "<GROUP NAME=\"B\"><PARENT>A</PARENT></GROUP>"
        "<GROUP NAME=\"A\"><PARENT>B</PARENT><GUID>second</GUID><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE></GROUP>");
    GroupRows g = groups(root, "Acme");
    // The second A replaces the values of the first and adds no row, so A stays ahead of B.
    ASSERT_EQ(g.rows.size(), 2u);
    EXPECT_EQ(at("groups", g.rows[0], "name"), "A");
    EXPECT_EQ(at("groups", g.rows[0], "guid"), "second");
    EXPECT_EQ(at("groups", g.rows[0], "parent"), "B");
    // A names B and B names A: each walk ends at its own start.
    EXPECT_EQ(at("groups", g.rows[0], "primary_group"), "A");
    // This shows that the walk uses the last values too. With the first A's parent "Primary", B
    // would have led to A and stopped there.
    EXPECT_EQ(at("groups", g.rows[1], "primary_group"), "B");
    EXPECT_EQ(at("groups", g.rows[1], "name"), "B");
}

TEST(ExtractMasters, LedgersWithGroupsRegistrationsAndOpeningBills) {
    Element groups_root = envelope(
        "<GROUP NAME=\"Sundry Debtors\"><PARENT>Primary</PARENT><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE></GROUP>");
    // The ledgers below need this map. It holds one group, so the other parents named in the
    // fixture can't be found in it.
    GroupRows g = groups(groups_root, "Acme");
    // The first ledger has dated registration entries and also the older single fields, to show
    // which of them win. The others lack those entries, lack a name, or repeat a name with another
    // parent.
    Element root = envelope(
        "<LEDGER NAME=\"Ravi Stores\"><PARENT>Sundry Debtors</PARENT><GUID>c-1</GUID><ALTERID>9</ALTERID>"
        "<OPENINGBALANCE>-5000.00</OPENINGBALANCE><CLOSINGBALANCE>1,200.50</CLOSINGBALANCE>"
        "<ISBILLWISEON>Yes</ISBILLWISEON><PARTYGSTIN>fallback</PARTYGSTIN><LEDSTATENAME>Goa</LEDSTATENAME>"
        "<LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><GSTIN>OLD</GSTIN>"
        "<GSTREGISTRATIONTYPE>Composition</GSTREGISTRATIONTYPE></LEDGSTREGDETAILS.LIST>"
        "<LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20190401</APPLICABLEFROM><GSTIN>NEW</GSTIN>"
        "<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE></LEDGSTREGDETAILS.LIST>"
        "<LEDMAILINGDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><STATE>Kerala</STATE>"
        "<PINCODE>682001</PINCODE><COUNTRY>India</COUNTRY></LEDMAILINGDETAILS.LIST>"
        "<BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLDATE>20230315</BILLDATE>"
        "<OPENINGBALANCE>-3000.00</OPENINGBALANCE><BILLCREDITPERIOD>30 Days</BILLCREDITPERIOD>"
        "</BILLALLOCATIONS.LIST>"
        "<BILLALLOCATIONS.LIST><NAME></NAME><OPENINGBALANCE>-1.00</OPENINGBALANCE></BILLALLOCATIONS.LIST>"
        "<BILLALLOCATIONS.LIST><NAME>ADV</NAME><ISADVANCE>Yes</ISADVANCE><BILLDATE>bad</BILLDATE>"
        "</BILLALLOCATIONS.LIST>"
        "</LEDGER>"
        "<LEDGER NAME=\"Profit &amp; Loss A/c\"><PARENT>Primary</PARENT><LEDSTATENAME>Goa</LEDSTATENAME>"
        "<GSTREGISTRATIONTYPE>not the ledger's own</GSTREGISTRATIONTYPE></LEDGER>"
        "<LEDGER><BILLALLOCATIONS.LIST><NAME>nameless ledger's bill</NAME></BILLALLOCATIONS.LIST></LEDGER>"
        "<LEDGER NAME=\"Ravi Stores\"><PARENT>Elsewhere</PARENT><PARTYGSTIN>P2</PARTYGSTIN></LEDGER>");
    const Element* collection = root.find("BODY/DATA/COLLECTION");
    // The source hands out the elements in document order, as a streamed answer would.
    ListSource source = test::children_of(*collection, "LEDGER");
    LedgerRows r = ledgers(source, "Acme", g.info);
    check_rows("ledgers", r.ledgers);
    check_rows("ledger_opening_bills", r.opening_bills);
    // Four ledgers were given. Unlike groups, two ledgers of the same name both keep a row.
    ASSERT_EQ(r.ledgers.size(), 3u);  // same names are not merged; the nameless one is dropped

    const Row& ravi = r.ledgers[0];
    EXPECT_EQ(at("ledgers", ravi, "parent"), "Sundry Debtors");
    EXPECT_EQ(at("ledgers", ravi, "primary_group"), "Sundry Debtors");
    EXPECT_EQ(at("ledgers", ravi, "nature"), "Assets");
    EXPECT_EQ(at("ledgers", ravi, "is_bill_wise"), "1");
    // The sign is turned and the thousands comma removed: -5000.00 becomes 5000.00, and 1,200.50
    // becomes -1200.50.
    EXPECT_EQ(at("ledgers", ravi, "opening_balance"), "5000.00");
    EXPECT_EQ(at("ledgers", ravi, "closing_balance"), "-1200.50");
    // The entry that applies from April 2019 beats the one from July 2017, and PARTYGSTIN is not
    // used while an entry has a number. The registration type is that of the same later entry.
    EXPECT_EQ(at("ledgers", ravi, "gstin"), "NEW");
    EXPECT_EQ(at("ledgers", ravi, "gst_registration_type"), "Regular");
    // The state of the mailing details goes before LEDSTATENAME, which says Goa.
    EXPECT_EQ(at("ledgers", ravi, "state"), "Kerala");
    EXPECT_EQ(at("ledgers", ravi, "pincode"), "682001");
    EXPECT_EQ(at("ledgers", ravi, "country"), "India");
    EXPECT_EQ(at("ledgers", ravi, "guid"), "c-1");
    EXPECT_EQ(at("ledgers", ravi, "alter_id"), "9");

    // The parent "Primary" is not in the group map. The parent's name then serves as the primary
    // group, the nature stays empty and the ledger doesn't count as revenue.
    const Row& pl = r.ledgers[1];
    EXPECT_EQ(at("ledgers", pl, "name"), "Profit & Loss A/c");
    EXPECT_EQ(at("ledgers", pl, "primary_group"), "Primary");
    EXPECT_EQ(at("ledgers", pl, "nature"), "");
    EXPECT_EQ(at("ledgers", pl, "is_revenue"), "0");
    EXPECT_EQ(at("ledgers", pl, "gstin"), "");
    EXPECT_EQ(at("ledgers", pl, "gst_registration_type"), "");  // no fallback
    EXPECT_EQ(at("ledgers", pl, "state"), "Goa");                // mailing missing: the ledger's state
    EXPECT_EQ(at("ledgers", pl, "pincode"), "");
    EXPECT_EQ(at("ledgers", pl, "country"), "");

    // The second Ravi Stores is read by itself: nothing is carried over from the first, neither
    // its group nor its registration.
    const Row& again = r.ledgers[2];
    EXPECT_EQ(at("ledgers", again, "primary_group"), "Elsewhere");
    EXPECT_EQ(at("ledgers", again, "gstin"), "P2");  // no registration entry: PARTYGSTIN

    // Four bills were given. The one with an empty name gives no row, and the nameless ledger's
    // bill is dropped together with its ledger.
    ASSERT_EQ(r.opening_bills.size(), 2u);
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "ledger"), "Ravi Stores");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "bill_name"), "INV-1");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "bill_date"), "2023-03-15");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "opening_balance"), "3000.00");
    // The credit period stays text as Tally writes it, with no conversion to a number of days.
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "credit_period"), "30 Days");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[0], "is_advance"), "0");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[1], "bill_name"), "ADV");
    // An unreadable date doesn't cost the bill its row; the column gets 1970-01-01.
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[1], "bill_date"), "1970-01-01");
    EXPECT_EQ(at("ledger_opening_bills", r.opening_bills[1], "is_advance"), "1");
}

// A streamed element is valid only until the next one is asked for: a source that clears
// the previous element before giving the next shows any late reading of it.
class ClearingSource final : public ElementSource {
public:
    // The elements are taken by value, so clearing them leaves the caller's list intact and the
    // same fixtures can feed a second source.
    explicit ClearingSource(std::vector<Element> elements) : elements_(std::move(elements)) {}
    const Element* next() override {
        // at_ already points past the element given out last, so that one is at_ - 1; on the first
        // call there is none. The call that returns null at the end clears the last element as
        // well, so reading it after the loop shows up too.
        if (at_ > 0) elements_[at_ - 1].clear();
        return at_ < elements_.size() ? &elements_[at_++] : nullptr;
    }

private:
    // The list isn't resized after construction, so a pointer given out stays valid and a late
    // reader finds an emptied element rather than freed memory.
    std::vector<Element> elements_;
    std::size_t at_ = 0;
};

TEST(ExtractMasters, StreamedInputsFinishEachElementBeforeTheNext) {
    // Two items are needed: asking for the second clears the first, and a name or batch still
    // unread by then would come out empty.
    std::vector<Element> items;
    items.push_back(test::xml("<STOCKITEM NAME=\"Bolt\"><CLOSINGBALANCE> 5 Nos</CLOSINGBALANCE>"
                              "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME></BATCHALLOCATIONS.LIST>"
                              "</STOCKITEM>"));
    items.push_back(test::xml("<STOCKITEM NAME=\"Nut\"><CLOSINGVALUE>-10.00</CLOSINGVALUE></STOCKITEM>"));
    ClearingSource s1(items);
    StockItemRows r = stock_items(s1, "Acme");
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(at("stock_items", r.items[0], "name"), "Bolt");
    EXPECT_EQ(at("stock_items", r.items[0], "closing_quantity"), "5.0000");
    // The batch belongs to the item cleared first, so its row must have been made before Nut was
    // asked for.
    ASSERT_EQ(r.opening_batches.size(), 1u);
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[0], "godown"), "Main");

    std::vector<Element> ledger_elements;
    ledger_elements.push_back(test::xml("<LEDGER NAME=\"Cash\"><PARENT>Cash-in-Hand</PARENT>"
                                        "<BILLALLOCATIONS.LIST><NAME>B1</NAME></BILLALLOCATIONS.LIST></LEDGER>"));
    ledger_elements.push_back(test::xml("<LEDGER NAME=\"Bank\"><PARENT>Bank Accounts</PARENT></LEDGER>"));
    ClearingSource s0(ledger_elements);
    // An empty group map is allowed. The parent still comes from the ledger itself.
    LedgerRows l = ledgers(s0, "Acme", GroupInfoMap{});
    ASSERT_EQ(l.ledgers.size(), 2u);
    EXPECT_EQ(at("ledgers", l.ledgers[0], "parent"), "Cash-in-Hand");
    EXPECT_EQ(at("ledgers", l.ledgers[1], "name"), "Bank");
    ASSERT_EQ(l.opening_bills.size(), 1u);
    EXPECT_EQ(at("ledger_opening_bills", l.opening_bills[0], "ledger"), "Cash");

    // The first source is used up and its copies are cleared, so this one starts again from the
    // untouched list.
    ClearingSource s2(items);
    Rows closing = stock_closing(s2, "Acme", Date{2024, 4, 30}, Date{2024, 4, 1});
    // Both items stay: Bolt has a quantity of 5 and no value, Nut a value and no quantity.
    ASSERT_EQ(closing.size(), 2u);
    EXPECT_EQ(at("stock_item_monthly_closing", closing[1], "stock_item"), "Nut");
    EXPECT_EQ(at("stock_item_monthly_closing", closing[1], "closing_value"), "10.00");
}

TEST(ExtractMasters, SimpleMastersVoucherTypesAndUnits) {
    // One envelope holds all the kinds, so each conversion must pick out its own tag and leave the
    // rest alone.
    Element root = envelope(
        "<VOUCHERTYPE NAME=\"Sales\"><PARENT>Sales</PARENT><GUID>v1</GUID><ALTERID>3</ALTERID>"
        "<ISACTIVE>Yes</ISACTIVE></VOUCHERTYPE>"
        "<VOUCHERTYPE NAME=\"\"/>"
        "<VOUCHERTYPE NAME=\"Cash Sale\"><PARENT>Sales</PARENT></VOUCHERTYPE>"
        "<UNIT NAME=\"Nos\"><ORIGINALNAME>Numbers</ORIGINALNAME><GSTREPUOM>NOS-NUMBERS</GSTREPUOM>"
        "<DECIMALPLACES> 2</DECIMALPLACES></UNIT>"
        "<COSTCENTRE NAME=\"Sales Team\"><PARENT></PARENT><CATEGORY>Primary Cost Category</CATEGORY></COSTCENTRE>"
        "<GODOWN NAME=\"Main\"><PARENT>All</PARENT></GODOWN><GODOWN NAME=\"Main\"><PARENT>Other</PARENT></GODOWN>"
        "<STOCKGROUP NAME=\"Hardware\"/><STOCKCATEGORY NAME=\"Metal\"><PARENT>x</PARENT></STOCKCATEGORY>");

    Rows vt = voucher_types(root, "Acme");
    check_rows("voucher_types", vt);
    // The voucher type with an empty name stands between the two named ones. If names and elements
    // were matched by position after dropping it, Cash Sale would get the wrong element.
    ASSERT_EQ(vt.size(), 2u);
    EXPECT_EQ(at("voucher_types", vt[0], "parent"), "Sales");
    EXPECT_EQ(at("voucher_types", vt[0], "guid"), "v1");
    EXPECT_EQ(at("voucher_types", vt[0], "alter_id"), "3");
    EXPECT_EQ(at("voucher_types", vt[0], "is_active"), "1");
    EXPECT_EQ(at("voucher_types", vt[1], "is_active"), "0");  // paired with its own element

    Rows u = units(root, "Acme");
    check_rows("units", u);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(at("units", u[0], "formal_name"), "Numbers");
    EXPECT_EQ(at("units", u[0], "uqc"), "NOS-NUMBERS");
    // The blank that Tally puts before the number is no obstacle to reading it.
    EXPECT_EQ(at("units", u[0], "decimal_places"), "2");

    Rows cc = cost_centres(root, "Acme");
    check_rows("cost_centres", cc);
    ASSERT_EQ(cc.size(), 1u);
    // An empty parent stays empty here, whereas a group without a parent is given "Primary".
    EXPECT_EQ(at("cost_centres", cc[0], "parent"), "");
    EXPECT_EQ(at("cost_centres", cc[0], "category"), "Primary Cost Category");

    Rows gd = godowns(root, "Acme");
    check_rows("godowns", gd);
    // Both godowns named Main keep a row, each with its own parent.
    ASSERT_EQ(gd.size(), 2u);  // not merged
    EXPECT_EQ(at("godowns", gd[1], "parent"), "Other");
    check_rows("stock_groups", stock_groups(root, "Acme"));
    // An element with nothing but a name is enough for a row.
    EXPECT_EQ(stock_groups(root, "Acme").size(), 1u);
    EXPECT_EQ(at("stock_categories", stock_categories(root, "Acme").at(0), "parent"), "x");

    // Each entry pairs a column with the tag its text comes from.
    const Field fields[] = {{"parent", "PARENT"}, {"category", "CATEGORY"}};
    Rows generic = simple_masters(root, "Acme", "COSTCENTRE", fields);
    ASSERT_EQ(generic.size(), 1u);
    // Two of the six values are the fields asked for; the other four are added by simple_masters
    // itself.
    EXPECT_EQ(generic[0].size(), 6u);
}

TEST(ExtractMasters, StockItemsHsnFallbackAndOpeningBatches) {
    // Bolt has an empty HSN code and two dated GST entries, Nut an undated HSN entry, and Washer
    // entries whose order in the document differs from their order in time. The last item has a
    // batch but no name.
    Element root = envelope(
        "<STOCKITEM NAME=\"Bolt\"><PARENT>Hardware</PARENT><CATEGORY>Metal</CATEGORY><BASEUNITS>Nos</BASEUNITS>"
        "<OPENINGBALANCE> 10 Nos</OPENINGBALANCE><OPENINGRATE>2.50/Nos</OPENINGRATE>"
        "<OPENINGVALUE>-25.00</OPENINGVALUE><CLOSINGBALANCE>(-)3 Nos</CLOSINGBALANCE>"
        "<CLOSINGRATE>2.5/Nos</CLOSINGRATE><CLOSINGVALUE>7.50</CLOSINGVALUE><GUID>s1</GUID><ALTERID>4</ALTERID>"
        "<HSNDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><HSNCODE></HSNCODE></HSNDETAILS.LIST>"
        "<GSTDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><HSNCODE>1111</HSNCODE></GSTDETAILS.LIST>"
        "<GSTDETAILS.LIST><APPLICABLEFROM>20220101</APPLICABLEFROM><HSNCODE>7318</HSNCODE></GSTDETAILS.LIST>"
        "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><BATCHNAME>B1</BATCHNAME>"
        "<OPENINGBALANCE> 6 Nos</OPENINGBALANCE><OPENINGRATE>2.5/Nos</OPENINGRATE>"
        "<OPENINGVALUE>-15.00</OPENINGVALUE></BATCHALLOCATIONS.LIST>"
        "<BATCHALLOCATIONS.LIST><BATCHNAME>only a name</BATCHNAME></BATCHALLOCATIONS.LIST>"
        "<BATCHALLOCATIONS.LIST><OPENINGBALANCE> 4 Nos</OPENINGBALANCE></BATCHALLOCATIONS.LIST>"
        "</STOCKITEM>"
        "<STOCKITEM NAME=\"Nut\"><HSNDETAILS.LIST><HSNCODE>7318</HSNCODE></HSNDETAILS.LIST></STOCKITEM>"
        // The code of the latest HSN entry, not the last one written: emptied in 2022, so the GST details' code.
        "<STOCKITEM NAME=\"Washer\">"
        "<HSNDETAILS.LIST><APPLICABLEFROM>20220101</APPLICABLEFROM><HSNCODE/></HSNDETAILS.LIST>"
        "<HSNDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><HSNCODE>1111</HSNCODE></HSNDETAILS.LIST>"
        "<GSTDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><HSNCODE>7319</HSNCODE></GSTDETAILS.LIST>"
        "</STOCKITEM>"
        "<STOCKITEM><BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME></BATCHALLOCATIONS.LIST></STOCKITEM>");
    ListSource source = test::children_of(*root.find("BODY/DATA/COLLECTION"), "STOCKITEM");
    StockItemRows r = stock_items(source, "Acme");
    check_rows("stock_items", r.items);
    check_rows("stock_item_opening_batches", r.opening_batches);
    // The nameless item gives no row, and its batch is missing from the batch count below as well.
    ASSERT_EQ(r.items.size(), 3u);
    const Row& bolt = r.items[0];
    // Of the two GST entries the one from January 2022 counts, so the code is 7318 and not 1111.
    EXPECT_EQ(at("stock_items", bolt, "hsn_code"), "7318");  // HSN details empty: latest GST details
    EXPECT_EQ(at("stock_items", bolt, "base_unit"), "Nos");
    EXPECT_EQ(at("stock_items", bolt, "opening_quantity"), "10.0000");
    EXPECT_EQ(at("stock_items", bolt, "opening_rate"), "2.5000");
    EXPECT_EQ(at("stock_items", bolt, "opening_value"), "25.00");
    // A quantity keeps its sign while a value has it turned: "(-)3 Nos" stays -3, but the value
    // 7.50 becomes -7.50.
    EXPECT_EQ(at("stock_items", bolt, "closing_quantity"), "-3.0000");
    EXPECT_EQ(at("stock_items", bolt, "closing_value"), "-7.50");
    // An entry without a date can still be the latest when there is no other.
    EXPECT_EQ(at("stock_items", r.items[1], "hsn_code"), "7318");
    // An item without opening figures gets zeros with the column's four places.
    EXPECT_EQ(at("stock_items", r.items[1], "opening_quantity"), "0.0000");
    EXPECT_EQ(at("stock_items", r.items[2], "hsn_code"), "7319");

    ASSERT_EQ(r.opening_batches.size(), 2u);  // neither godown nor opening balance: no row
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[0], "stock_item"), "Bolt");
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[0], "batch_name"), "B1");
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[0], "opening_quantity"), "6.0000");
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[0], "opening_value"), "15.00");
    // An opening balance is enough for a batch row; the missing godown is left empty.
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[1], "godown"), "");
    EXPECT_EQ(at("stock_item_opening_batches", r.opening_batches[1], "opening_quantity"), "4.0000");
}

TEST(ExtractMasters, MonthEndStockSkipsItemsWithNothingLeft) {
    // The items have zero quantity and value, a value alone, a quantity alone, and a quantity
    // without a name.
    Element root = envelope(
        "<STOCKITEM NAME=\"Empty\"><CLOSINGBALANCE> 0 Nos</CLOSINGBALANCE><CLOSINGVALUE>0.00</CLOSINGVALUE></STOCKITEM>"
        "<STOCKITEM NAME=\"Value only\"><CLOSINGVALUE>-50.00</CLOSINGVALUE></STOCKITEM>"
        "<STOCKITEM NAME=\"Quantity only\"><CLOSINGBALANCE> 2 Nos</CLOSINGBALANCE>"
        "<CLOSINGRATE>12.5/Nos</CLOSINGRATE></STOCKITEM>"
        "<STOCKITEM><CLOSINGBALANCE> 9 Nos</CLOSINGBALANCE></STOCKITEM>");
    ListSource source = test::children_of(*root.find("BODY/DATA/COLLECTION"), "STOCKITEM");
    // Both arguments are dates, so swapping them would still compile. The checks of as_of and
    // valued_from below tell the two apart.
    Rows rows = stock_closing(source, "Acme", Date{2024, 5, 31}, Date{2024, 4, 1});
    check_rows("stock_item_monthly_closing", rows);
    // An item is skipped when quantity and value are both zero; one of them being non-zero keeps
    // it. The item with 9 Nos goes because it has no name.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(at("stock_item_monthly_closing", rows[0], "stock_item"), "Value only");
    EXPECT_EQ(at("stock_item_monthly_closing", rows[0], "closing_value"), "50.00");
    EXPECT_EQ(at("stock_item_monthly_closing", rows[0], "closing_quantity"), "0.0000");
    EXPECT_EQ(at("stock_item_monthly_closing", rows[0], "as_of"), "2024-05-31");
    EXPECT_EQ(at("stock_item_monthly_closing", rows[0], "valued_from"), "2024-04-01");
    EXPECT_EQ(at("stock_item_monthly_closing", rows[1], "closing_rate"), "12.5000");
    // A missing value isn't worked out from the other columns: 2 Nos at 12.50 would be 25.00, yet
    // the row holds 0.00.
    EXPECT_EQ(at("stock_item_monthly_closing", rows[1], "closing_value"), "0.00");
}

}  // namespace
}  // namespace orvane::extract
