/*
 * Pins down the table catalogue: the order of the tables, their column names, widths and kinds,
 * and the check that a row fits its table. Rows are plain sequences of values matched to columns
 * by position, so a moved or added column changes what each value means. The first tests therefore
 * fix positions and widths, and the last one shows that check_row stops a debug build on a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "orvane/tables/catalogue.h"

namespace orvane {
namespace {

TEST(Tables, CatalogueOrderAndLists) {
    ASSERT_EQ(TABLES.front(), "companies");
    ASSERT_EQ(TABLES.back(), "stock_item_monthly_closing");
    // The master tables follow directly after "companies" at 0, and the voucher tables begin at
    // 12. A table added before the voucher tables shifts that 12.
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) EXPECT_EQ(TABLES[1 + i], MASTER_TABLES[i]);
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) EXPECT_EQ(TABLES[12 + i], VOUCHER_TABLES[i]);
    // The loops above only compare the entries that are there, so a list cut short at its end
    // would pass them; this catches it for the master tables.
    EXPECT_EQ(MASTER_TABLES.back(), "stock_item_opening_batches");
    EXPECT_EQ(VOUCHER_TABLES.front(), "vouchers");
}

TEST(Tables, EveryTableStartsWithCompanyAndHasUniqueColumns) {
    std::vector<std::string_view> all(TABLES.begin(), TABLES.end());
    all.insert(all.end(), DERIVED_TABLES.begin(), DERIVED_TABLES.end());
    for (auto name : all) {
        const Table& t = table(name);
        // Stops the test here if the table has no columns, because the next line reads the first
        // one.
        ASSERT_GT(t.width(), 1u) << name;
        EXPECT_EQ(t.columns[0].name, "company") << name;
        std::set<std::string_view> seen;
        // insert reports false in second when the name is already in the set, so a repeated column
        // fails with its table and name.
        for (auto& c : t.columns) EXPECT_TRUE(seen.insert(c.name).second) << name << "." << c.name;
    }
    // An unknown name throws; there is no empty table to fall back on.
    EXPECT_THROW(table("nope"), std::out_of_range);
}

// Whoever changes a width or position here must also change the code that builds rows for that
// table, since values carry no column names.
TEST(Tables, ColumnsWhereOrderMatters) {
    const Table& vt = table("voucher_types");
    ASSERT_EQ(vt.width(), 6u);
    EXPECT_EQ(vt.columns[4].name, "alter_id");
    EXPECT_EQ(vt.columns[5].name, "is_active");
    const Table& units = table("units");
    EXPECT_EQ(units.columns.back().name, "decimal_places");
    const Table& inv = table("voucher_inventory_entries");
    EXPECT_EQ(inv.width(), 16u);
    EXPECT_EQ(inv.columns[inv.index("gst_rate")].kind, Kind::decimal2);
    EXPECT_EQ(inv.columns[inv.index("quantity")].kind, Kind::decimal4);
    EXPECT_EQ(table("vouchers").width(), 17u);
    EXPECT_EQ(table("ledgers").width(), 16u);
    EXPECT_EQ(table("stock_items").width(), 14u);
    EXPECT_EQ(table("companies").columns[5].kind, Kind::date_time);
}

// Rows are built by hand in extraction; in debug builds (the sanitizer run) a row that does
// not fit its table stops the program at once, naming the column.
TEST(TablesDeathTest, DebugBuildsStopAtARowThatDoesNotFitItsTable) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled into debug builds only";
#else
    // In this style each death check starts the test program afresh for its child process instead
    // of continuing in a bare fork, which is more reliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Table& vt = table("voucher_types");
    auto row = [](Value name, Value alter_id, Value is_active) {
        return Row{std::string("Acme"), std::move(name), std::string("Sales"), std::string("g"), std::move(alter_id),
                   std::move(is_active)};
    };
    // Runs in the test process itself, so if a fitting row were refused, the whole program would
    // stop here.
    check_row(vt, row(std::string("Sales GST"), std::int64_t{7}, std::int64_t{1}));  // fits
    struct Case {
        const char* what;
        const Table& table;
        Row row;
        const char* message;
    } cases[] = {
        {"one value short", vt, Row{std::string("Acme")}, "row of 1 values for table voucher_types of 6 columns"},
        {"a number for a text", vt, row(std::int64_t{1}, std::int64_t{7}, std::int64_t{1}),
         "column voucher_types.name does not hold a text"},
        {"a flag of 2", vt, row(std::string("x"), std::int64_t{7}, std::int64_t{2}),
         "column voucher_types.is_active does not hold a flag"},
        {"money held to four places", table("voucher_ledger_entries"),
         Row{std::string("Acme"), std::string("g"), Date{2024, 4, 1}, std::string("Sales"), std::string("Sales"),
             std::int64_t{1}, std::string("Cash"), Decimal::from_int(5, 4), std::int64_t{0}},
         "column voucher_ledger_entries.amount does not hold a money"},
        {"a date for a date-time", table("companies"),
         Row{std::string("Acme"), std::string("g"), Date{2024, 4, 1}, Date{2024, 4, 1}, Date{2024, 4, 1},
             Date{2024, 4, 1}},
         "column companies.synced_at does not hold a date-time"},
    };
    // The bad rows differ from a fitting one in a single respect: the money row, for example, has
    // the right number of values, but its amount has four decimal places.
    for (const auto& c : cases) {
        // The row is checked in a child process that must die. The message is a regular expression
        // searched for in its error output, so a "." in it matches any character.
        EXPECT_DEATH(check_row(c.table, c.row), c.message) << c.what;
    }
#endif
}

}  // namespace
}  // namespace orvane
