/*
 * Builds small sets of books in memory and compares the exact text lines and the pass flag that
 * Checks reports for them. Each test feeds vouchers with their ledger and item lines to
 * add_vouchers and month-end stock rows to add_stock_closing, in one or more calls, and then asks
 * report for the result. The last argument of report decides whether balances are compared: with
 * false the voucher lines are followed by a single skip line. With true the order is vouchers,
 * ledgers, stock items, month ends, with notes on profit and loss or stock ledgers ahead of the
 * ledgers line. Tests index into the lines, so a new or moved report line breaks many of them.
 */
#include "orvane/checks/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/row_builder.h"

namespace orvane {
namespace {

using testing::make_row;
using ::testing::ElementsAre;

const std::string CO = "Acme";

Row voucher(const std::string& guid, Date date, const std::string& number, const std::string& type = "Journal") {
    return make_row("vouchers", {{"company", CO}, {"guid", guid}, {"date", date}, {"voucher_type", type},
                                 {"voucher_number", number}});
}
// voucher_guid ties the line to its voucher, and the signed amounts of a balanced voucher add up
// to zero. The default date may differ from the voucher's own: VoucherBalanceTolerance has a
// voucher of 5 April with lines of 1 April, and the report shows 2024-04-05, the voucher's date.
Row ledger_line(const std::string& guid, const std::string& ledger, const char* amount, Date date = {2024, 4, 1}) {
    return make_row("voucher_ledger_entries",
                    {{"company", CO}, {"voucher_guid", guid}, {"date", date}, {"ledger", ledger}, {"amount", amount}});
}
// Quantities are signed: positive comes into stock, negative goes out. The date has no default
// because month-end comparisons depend on it.
Row item_line(const std::string& guid, const std::string& item, const char* quantity, Date date) {
    return make_row("voucher_inventory_entries", {{"company", CO}, {"voucher_guid", guid}, {"date", date},
                                                  {"stock_item", item}, {"quantity", quantity}});
}
// An empty primary_group falls back to the parent, as for a ledger that sits directly under a
// primary group. Pass it only when the two must differ.
Row ledger(const std::string& name, const std::string& parent, const char* opening, const char* closing,
           const std::string& primary_group = "") {
    return make_row("ledgers", {{"company", CO}, {"name", name}, {"parent", parent},
                                {"primary_group", primary_group.empty() ? parent : primary_group},
                                {"opening_balance", opening}, {"closing_balance", closing}});
}
Row stock_item(const std::string& name, const char* opening, const char* closing) {
    return make_row("stock_items",
                    {{"company", CO}, {"name", name}, {"opening_quantity", opening}, {"closing_quantity", closing}});
}
// as_of repeats the date that is passed to add_stock_closing; the tests keep the two equal.
Row closing(const std::string& item, const char* quantity, const char* value, Date as_of) {
    return make_row("stock_item_monthly_closing", {{"company", CO}, {"as_of", as_of}, {"stock_item", item},
                                                   {"closing_quantity", quantity}, {"closing_value", value}});
}

// The tolerance is 0.01 in either direction, limit included: 100.01 - 100.00 still counts as
// balanced, while 100.02 - 100.00 is reported as 0.02. The detail shows the signed sum of the
// lines, so a shortfall prints as -0.02.
TEST(Checks, VoucherBalanceTolerance) {
    struct Case {
        const char* name;
        // An empty list gives a voucher without ledger lines, whose sum of zero counts as
        // balanced.
        std::vector<const char*> amounts;  // ledger lines of one voucher
        bool balanced;
        const char* shown;  // the detail line when unbalanced
    };
    const Case cases[] = {
        {"exact", {"100.00", "-100.00"}, true, nullptr},
        {"0.01 over", {"100.01", "-100.00"}, true, nullptr},
        {"0.01 under", {"99.99", "-100.00"}, true, nullptr},
        {"0.02 over", {"100.02", "-100.00"}, false, "  unbalanced 2024-04-05 Journal J/7: 0.02"},
        {"0.02 under", {"99.98", "-100.00"}, false, "  unbalanced 2024-04-05 Journal J/7: -0.02"},
        {"no ledger lines", {}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Checks checks;
        Rows lines;
        for (const char* amount : c.amounts) lines.push_back(ledger_line("g1", "Cash", amount));
        checks.add_vouchers({voucher("g1", {2024, 4, 5}, "J/7")}, lines, {});
        CheckReport r = checks.report({}, {}, false);
        // Two lines exist in both outcomes: after the count comes either the detail line or, for a
        // balanced voucher, the skip line. Stopping here keeps the index below in range.
        ASSERT_GE(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[0], c.balanced ? "vouchers: 1, unbalanced: 0" : "vouchers: 1, unbalanced: 1");
        if (!c.balanced) {
            EXPECT_EQ(r.lines[1], c.shown);
        }
        EXPECT_EQ(r.passed, c.balanced);
    }
}

// The count covers all 25 vouchers while the details stop at ten, and both carry on across
// add_vouchers calls.
TEST(Checks, UnbalancedDetailsStopAtTenInOrderFound) {
    Checks checks;
    // Three chunks, so the order found spans calls.
    for (int chunk = 0; chunk < 3; ++chunk) {
        Rows vouchers, lines;
        // The second condition cuts the last chunk short, so the chunks hold 10, 10 and 5
        // vouchers.
        for (int k = 0; k < 10 && chunk * 10 + k < 25; ++k) {
            int n = chunk * 10 + k + 1;
            std::string guid = "g" + std::to_string(n);
            // Each chunk has its own day, so the date in a detail line tells which call it came
            // from. The ten that are shown fill up from the first chunk and all read 2024-04-01.
            vouchers.push_back(voucher(guid, {2024, 4, 1 + chunk}, std::to_string(n), "Sales"));
            lines.push_back(ledger_line(guid, "Sales", "-5.00"));
        }
        checks.add_vouchers(vouchers, lines, {});
    }
    CheckReport r = checks.report({}, {}, false);
    // One count line, ten details and the skip line.
    ASSERT_EQ(r.lines.size(), 12u);
    EXPECT_EQ(r.lines[0], "vouchers: 25, unbalanced: 25");
    EXPECT_EQ(r.lines[1], "  unbalanced 2024-04-01 Sales 1: -5.00");
    EXPECT_EQ(r.lines[10], "  unbalanced 2024-04-01 Sales 10: -5.00");
    EXPECT_EQ(r.lines[11], "ledger and stock balance checks skipped: the export does not start at the books' first date");
    EXPECT_FALSE(r.passed);
}

// Skipping is not failing: with balanced vouchers the report passes even though no balance was
// compared.
TEST(Checks, ExportAfterBooksStartSkipsBalances) {
    Checks checks;
    checks.add_vouchers({voucher("g1", {2024, 5, 2}, "1")}, {ledger_line("g1", "Cash", "10.00"), ledger_line("g1", "Sales", "-10.00")}, {});
    // Bolt has no movement, so these 3.0000 would count as a month-end difference if month ends
    // were compared. The skip covers them as well as ledgers and items.
    checks.add_stock_closing(CO, {2024, 5, 31}, {closing("Bolt", "3.0000", "30.00", {2024, 5, 31})});
    // Ledgers and items that would differ wildly are not looked at.
    CheckReport r = checks.report({ledger("Cash", "Cash-in-Hand", "0.00", "999.00")}, {stock_item("Bolt", "0", "77")}, false);
    EXPECT_THAT(r.lines, ElementsAre("vouchers: 1, unbalanced: 0",
                                     "ledger and stock balance checks skipped: the export does not start at the books' first date"));
    EXPECT_TRUE(r.passed);
}

// Vouchers and month ends arrive in turn, month by month, and every figure agrees. Bolt opens at
// 10, gains 12 to stand at 22 on 30 April, then loses 2 to stand at 20 on 15 May, which is also
// the closing quantity of the item.
TEST(Checks, FullReportOfConsistentBooks) {
    Checks checks;
    Date apr{2024, 4, 10}, may{2024, 5, 3};
    checks.add_vouchers({voucher("g1", apr, "P/1", "Purchase")},
                        {ledger_line("g1", "Purchases", "1500.00", apr), ledger_line("g1", "Supplier", "-1500.00", apr)},
                        {item_line("g1", "Bolt", "12.0000", apr)});
    checks.add_stock_closing(CO, {2024, 4, 30}, {closing("Bolt", "22.0000", "2200.00", {2024, 4, 30})});
    checks.add_vouchers({voucher("g2", may, "S/1", "Sales")},
                        {ledger_line("g2", "Customer", "250.50", may), ledger_line("g2", "Sales", "-250.50", may)},
                        {item_line("g2", "Bolt", "-2.0000", may)});
    checks.add_stock_closing(CO, {2024, 5, 15}, {closing("Bolt", "20.0000", "2000.00", {2024, 5, 15})});

    // No voucher touches Profit & Loss A/c, so comparing it would show a difference of 1234.56. It
    // gets a line of its own instead, yet still counts among the 5 ledgers. Supplier shows that
    // the opening balance takes part: -100.00 - 1500.00 = -1600.00.
    Rows ledgers = {ledger("Profit & Loss A/c", "Primary", "0.00", "-1234.56"),
                    ledger("Purchases", "Purchase Accounts", "0.00", "1500.00"),
                    ledger("Supplier", "Sundry Creditors", "-100.00", "-1600.00"),
                    ledger("Customer", "Sundry Debtors", "0.00", "250.50"),
                    ledger("Sales", "Sales Accounts", "0.00", "-250.50")};
    Rows items = {stock_item("Bolt", "10.0000", "20.0000")};
    CheckReport r = checks.report(ledgers, items, true);
    EXPECT_THAT(r.lines,
                ElementsAre("vouchers: 2, unbalanced: 0",
                            "Profit & Loss A/c: Tally closing -1234.56 (computed profit, not checked)",
                            "ledgers: 5, closing balance differs from opening + vouchers: 0",
                            "stock items: 1, closing quantity differs from opening + vouchers: 0",
                            "monthly closing stock: 2 month ends, item quantities differing from opening + vouchers: 0"));
    EXPECT_TRUE(r.passed);
}

// Order goes by the absolute size of the difference. Gamma (closing 0 against 10) comes before
// Alpha (+5) and Beta (-5), which tie and so keep the order in which the ledgers were passed. A
// signed sort would tear Gamma away from the top or split that pair.
TEST(Checks, DifferingLedgersLargestFirstTiesInLedgerOrder) {
    Checks checks;
    checks.add_vouchers({voucher("g1", {2024, 4, 1}, "1")},
                        {ledger_line("g1", "Bank", "100.00"), ledger_line("g1", "Rent", "-100.00")}, {});
    // The tolerance is the one used for vouchers: Rent closes at -100.01 against -100.00 and is
    // accepted, while Delta's 0.02 is listed.
    Rows ledgers = {ledger("Alpha", "Indirect Expenses", "0.00", "5.00"),      // off by 5
                    ledger("Bank", "Bank Accounts", "0.00", "100.00"),        // fine
                    ledger("Beta", "Indirect Expenses", "0.00", "-5.00"),     // off by 5, same size
                    ledger("Gamma", "Indirect Expenses", "10.00", "0.00"),    // off by 10
                    ledger("Rent", "Indirect Expenses", "0.00", "-100.01"),   // within 0.01
                    ledger("Delta", "Indirect Expenses", "0.00", "0.02")};    // off by 0.02
    CheckReport r = checks.report(ledgers, {}, true);
    EXPECT_THAT(r.lines, ElementsAre("vouchers: 1, unbalanced: 0",
                                     "ledgers: 6, closing balance differs from opening + vouchers: 4",
                                     "  Gamma (Indirect Expenses): Tally closing 0.00, opening + vouchers 10.00",
                                     "  Alpha (Indirect Expenses): Tally closing 5.00, opening + vouchers 0.00",
                                     "  Beta (Indirect Expenses): Tally closing -5.00, opening + vouchers 0.00",
                                     "  Delta (Indirect Expenses): Tally closing 0.02, opening + vouchers 0.00",
                                     "stock items: 0, closing quantity differs from opening + vouchers: 0",
                                     "monthly closing stock: 0 month ends, item quantities differing from opening + vouchers: 0"));
    EXPECT_FALSE(r.passed);
}

// Ledgers and stock items each have their own limit of ten details, and the counts still say 12.
// Nothing was posted, so the expected figure is the opening zero and each difference equals its
// closing figure.
TEST(Checks, DetailListsStopAtTen) {
    Checks checks;
    Rows ledgers, items;
    for (int i = 0; i < 12; ++i) {
        std::string amount = std::to_string(i + 1) + ".00";
        ledgers.push_back(ledger("L" + std::to_string(i), "Indirect Expenses", "0.00", amount.c_str()));
        items.push_back(stock_item("I" + std::to_string(i), "0", amount.c_str()));
    }
    CheckReport r = checks.report(ledgers, items, true);
    // In order: the voucher count, the ledger count with ten details, the item count with ten
    // details, and the month-end count.
    ASSERT_EQ(r.lines.size(), 1u + 1 + 10 + 1 + 10 + 1);
    EXPECT_EQ(r.lines[1], "ledgers: 12, closing balance differs from opening + vouchers: 12");
    EXPECT_EQ(r.lines[2], "  L11 (Indirect Expenses): Tally closing 12.00, opening + vouchers 0.00");
    // The tenth and last ledger detail. L1 and L0, with the smallest differences of 2.00 and 1.00,
    // are the ones dropped.
    EXPECT_EQ(r.lines[11], "  L2 (Indirect Expenses): Tally closing 3.00, opening + vouchers 0.00");
    EXPECT_EQ(r.lines[12], "stock items: 12, closing quantity differs from opening + vouchers: 12");
    // Quantities print with four decimals even though the row was given 12.00.
    EXPECT_EQ(r.lines[13], "  I11: Tally closing 12.0000, opening + vouchers 0.0000");
}

// Stock ledgers whose balance Tally sets from the stock valuation, not from vouchers.
TEST(Checks, StockInHandExemption) {
    struct Case {
        const char* name;
        const char* ledger_total;  // closing balance of the one stock ledger
        // The dates run from earliest to latest in the cases below, so being latest and being
        // added last are the same thing here.
        std::vector<std::pair<Date, const char*>> month_ends;  // as added
        const char* stock_line;                                 // nullptr: none
    };
    const Date mar{2024, 3, 31}, apr{2024, 4, 30};
    // The valuation may be off by up to 1, limit included, far wider than the 0.01 used elsewhere:
    // 125001.00 against 125000.00 is accepted, 125001.01 is not. Month ends are tried from the
    // latest back and the first that fits is named. With 125000.30 in April and 125000.00 in
    // March, both fit 125000.40 and April is shown.
    const Case cases[] = {
        {"latest fails, earlier matches", "125000.40", {{mar, "125000.00"}, {apr, "98000.00"}},
         "Stock-in-Hand ledgers (Closing Stock): Tally closing 125000.40 = stock valuation at 2024-03-31 125000.00 "
         "(stock kept outside the accounts: balance set from the stock, not from vouchers)"},
        {"latest tried first", "125000.40", {{mar, "125000.00"}, {apr, "125000.30"}},
         "Stock-in-Hand ledgers (Closing Stock): Tally closing 125000.40 = stock valuation at 2024-04-30 125000.30 "
         "(stock kept outside the accounts: balance set from the stock, not from vouchers)"},
        {"difference of exactly 1", "125001.00", {{mar, "125000.00"}},
         "Stock-in-Hand ledgers (Closing Stock): Tally closing 125001.00 = stock valuation at 2024-03-31 125000.00 "
         "(stock kept outside the accounts: balance set from the stock, not from vouchers)"},
        {"difference of 1.01", "125001.01", {{mar, "125000.00"}}, nullptr},
        {"no month end close", "125000.40", {{mar, "1.00"}, {apr, "98000.00"}}, nullptr},
        {"no month end at all", "125000.40", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Checks checks;
        // The quantity stays 0 because Bolt has no opening or movement, which keeps the month-end
        // quantity check quiet. Only the value matters for this exemption.
        for (auto [as_of, value] : c.month_ends) checks.add_stock_closing(CO, as_of, {closing("Bolt", "0", value, as_of)});
        Rows ledgers = {ledger("Cash", "Cash-in-Hand", "0.00", "0.00"),
                        ledger("Closing Stock", "Stock-in-Hand", "0.00", c.ledger_total)};
        CheckReport r = checks.report(ledgers, {}, true);
        ASSERT_GE(r.lines.size(), 3u);
        // An exempted stock ledger is explained on its own line ahead of the ledger count and is
        // left out of the differences. Without a fitting month end it is counted and listed like
        // any other ledger. Cash agrees in both cases, so the count is 0 or 1.
        if (c.stock_line) {
            EXPECT_EQ(r.lines[1], c.stock_line);
            EXPECT_EQ(r.lines[2], "ledgers: 2, closing balance differs from opening + vouchers: 0");
        } else {
            EXPECT_EQ(r.lines[1], "ledgers: 2, closing balance differs from opening + vouchers: 1");
            EXPECT_EQ(r.lines[2], std::string("  Closing Stock (Stock-in-Hand): Tally closing ") + c.ledger_total +
                                      ", opening + vouchers 0.00");
        }
    }
}

TEST(Checks, StockInHandNamesEveryStockLedgerAndSumsThem) {
    Checks checks;
    // Only the sum of both ledgers, 500.00 + 200.00, reaches this valuation. Summing just the
    // differing Stock A would give 500.00, too far from 700.00 to be exempted.
    checks.add_stock_closing(CO, {2024, 3, 31}, {closing("Bolt", "0", "700.00", {2024, 3, 31})});
    // One stock ledger balances by itself; the line still names both and the total counts both.
    Rows ledgers = {ledger("Stock A", "Stock-in-Hand", "0.00", "500.00"), ledger("Stock B", "Stock-in-Hand", "200.00", "200.00")};
    CheckReport r = checks.report(ledgers, {}, true);
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], "Stock-in-Hand ledgers (Stock A, Stock B): Tally closing 700.00 = stock valuation at 2024-03-31 "
                          "700.00 (stock kept outside the accounts: balance set from the stock, not from vouchers)");
    EXPECT_EQ(r.lines[2], "ledgers: 2, closing balance differs from opening + vouchers: 0");
}

TEST(Checks, StockInHandLineOnlyWhenAStockLedgerDiffers) {
    Checks checks;
    checks.add_stock_closing(CO, {2024, 3, 31}, {closing("Bolt", "0", "500.00", {2024, 3, 31})});
    // Totals match the valuation, but nothing differs: no line.
    CheckReport r = checks.report({ledger("Stock", "Stock-in-Hand", "500.00", "500.00")}, {}, true);
    // The ledger count standing at index 1 shows that no stock line was put in before it.
    EXPECT_EQ(r.lines[1], "ledgers: 1, closing balance differs from opening + vouchers: 0");
    // A differing ledger that is not a stock ledger is not exempted by a matching stock ledger total.
    r = checks.report({ledger("Stock", "Stock-in-Hand", "500.00", "500.00"), ledger("Rent", "Indirect Expenses", "0.00", "9.00")},
                      {}, true);
    // Rent is off by 9.00 and stays counted. The same Checks has now reported twice, and the
    // second result depends only on the ledgers passed the second time.
    EXPECT_EQ(r.lines[1], "ledgers: 2, closing balance differs from opening + vouchers: 1");
}

// Either the parent or the primary group is enough, and letter case is ignored, but the hyphens
// are not: "Stock in Hand" is an ordinary group.
TEST(Checks, StockLedgerRecognisedByParentOrPrimaryGroupIgnoringCase) {
    struct Case {
        const char* parent;
        const char* primary_group;
        bool stock;
    };
    const Case cases[] = {
        {"Stock-in-Hand", "Current Assets", true}, {"STOCK-IN-HAND", "Current Assets", true},
        {"Stock-in-hand", "Current Assets", true}, {"Raw Stock", "stock-in-hand", true},
        {"Stock in Hand", "Current Assets", false}, {"Stock in Hand", "Stock in Hand", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " / " + c.primary_group);
        Checks checks;
        checks.add_stock_closing(CO, {2024, 3, 31}, {closing("Bolt", "0", "800.00", {2024, 3, 31})});
        CheckReport r = checks.report({ledger("Goods", c.parent, "0.00", "800.00", c.primary_group)}, {}, true);
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the text. For an ordinary ledger the line at this index is the ledger count.
        EXPECT_EQ(r.lines[1].rfind("Stock-in-Hand ledgers (Goods)", 0) == 0, c.stock) << r.lines[1];
    }
}

// Two movements of one item in the same voucher both count: Nut is expected at 10 + 5 - 1.5 =
// 13.5, and the 13.5100 given lies within 0.01. Bolt is off by 2 and Washer by 1, so the larger
// comes first. The voucher has no ledger lines and still counts as balanced.
TEST(Checks, StockItemsAgainstOpeningPlusMovements) {
    Checks checks;
    checks.add_vouchers({voucher("g1", {2024, 4, 2}, "1")}, {},
                        {item_line("g1", "Nut", "5.0000", {2024, 4, 2}), item_line("g1", "Nut", "-1.5000", {2024, 4, 2})});
    Rows items = {stock_item("Nut", "10.0000", "13.5100"),   // within 0.01
                  stock_item("Bolt", "0.0000", "2.0000"),    // no movement: expected 0.0000
                  stock_item("Washer", "1.0000", "0.0000")};
    CheckReport r = checks.report({}, items, true);
    EXPECT_THAT(r.lines, ElementsAre("vouchers: 1, unbalanced: 0",
                                     "ledgers: 0, closing balance differs from opening + vouchers: 0",
                                     "stock items: 3, closing quantity differs from opening + vouchers: 2",
                                     "  Bolt: Tally closing 2.0000, opening + vouchers 0.0000",
                                     "  Washer: Tally closing 0.0000, opening + vouchers 1.0000",
                                     "monthly closing stock: 0 month ends, item quantities differing from opening + vouchers: 0"));
    EXPECT_FALSE(r.passed);
}

// Each month end is checked against opening plus the movements dated up to it, for items that have
// a row and for items that should have stock. Item names keep their case, so bolt and Bolt are two
// different items.
TEST(Checks, MonthEndComparison) {
    Checks checks;
    // The May movement is added before the April month end, yet April expects 14 and not 15: the
    // date decides what counts, not the order of the calls.
    checks.add_vouchers({voucher("g1", {2024, 4, 3}, "1"), voucher("g2", {2024, 5, 20}, "2")}, {},
                        {item_line("g1", "bolt", "4.0000", {2024, 4, 3}), item_line("g2", "bolt", "1.0000", {2024, 5, 20}),
                         item_line("g1", "Nut", "2.0000", {2024, 4, 3})});
    // April: bolt right (10 + 4); Bolt has a row but is no stock item (opening 0); Nut has no row (Tally 0).
    checks.add_stock_closing(CO, {2024, 4, 30},
                             {closing("bolt", "14.0000", "140.00", {2024, 4, 30}), closing("Bolt", "3.0000", "30.00", {2024, 4, 30})});
    // The last, partial month ends on the export's last date and counts all of May's movements.
    checks.add_stock_closing(CO, {2024, 5, 25}, {closing("bolt", "15.0000", "150.00", {2024, 5, 25})});
    // A month end without rows: every quantity Tally gives is 0.
    checks.add_stock_closing(CO, {2024, 6, 30}, {});

    CheckReport r = checks.report({}, {stock_item("bolt", "10.0000", "15.0000"), stock_item("Nut", "0.0000", "2.0000")}, true);
    // The 5 differences are two in April, one in May and two in June. They are sorted by month end
    // and then by name with capitals first, not by size: in June, Nut with 2 stands before bolt
    // with 15. A bare 0 marks a side that had no figure at all, in contrast to the 0.0000 printed
    // for stock items.
    EXPECT_THAT(r.lines, ElementsAre("vouchers: 2, unbalanced: 0",
                                     "ledgers: 0, closing balance differs from opening + vouchers: 0",
                                     "stock items: 2, closing quantity differs from opening + vouchers: 0",
                                     "monthly closing stock: 3 month ends, item quantities differing from opening + vouchers: 5",
                                     "  2024-04-30 Bolt: Tally 3.0000, opening + vouchers 0",
                                     "  2024-04-30 Nut: Tally 0, opening + vouchers 2.0000",
                                     "  2024-05-25 Nut: Tally 0, opening + vouchers 2.0000",
                                     "  2024-06-30 Nut: Tally 0, opening + vouchers 2.0000",
                                     "  2024-06-30 bolt: Tally 0, opening + vouchers 15.0000"));
    EXPECT_FALSE(r.passed);
}

TEST(Checks, MonthEndValuationWithoutRowsPrintsBareZero) {
    Checks checks;
    checks.add_stock_closing(CO, {2024, 3, 31}, {});
    // A stock ledger at 0.50 matches the empty month end, whose valuation rests on nothing.
    CheckReport r = checks.report({ledger("Stock", "Stock-in-Hand", "0.00", "0.50")}, {}, true);
    // A month end without rows is still tried, with a valuation of 0, and 0.50 lies within the
    // limit of 1. It prints as 0 and not 0.00.
    EXPECT_EQ(r.lines[1], "Stock-in-Hand ledgers (Stock): Tally closing 0.50 = stock valuation at 2024-03-31 0 "
                          "(stock kept outside the accounts: balance set from the stock, not from vouchers)");
    EXPECT_TRUE(r.passed);
}

// None of the twelve items a to l is in the stock item list or has a movement, so each is expected
// at 0 and differs by 1. The ten shown are the first by name.
TEST(Checks, MonthEndDifferencesStopAtTen) {
    Checks checks;
    Rows rows;
    for (char c = 'a'; c <= 'l'; ++c) rows.push_back(closing(std::string(1, c), "1.0000", "1.00", {2024, 4, 30}));
    checks.add_stock_closing(CO, {2024, 4, 30}, rows);
    CheckReport r = checks.report({}, {}, true);
    // Four count lines, for vouchers, ledgers, stock items and month ends, plus ten details. The
    // details therefore fill indexes 4 to 13, and k and l are left out.
    ASSERT_EQ(r.lines.size(), 4u + 10);
    EXPECT_EQ(r.lines[3], "monthly closing stock: 1 month ends, item quantities differing from opening + vouchers: 12");
    EXPECT_EQ(r.lines[4], "  2024-04-30 a: Tally 1.0000, opening + vouchers 0");
    EXPECT_EQ(r.lines[13], "  2024-04-30 j: Tally 1.0000, opening + vouchers 0");
}

}  // namespace
}  // namespace orvane
