#include <gtest/gtest.h>

#include <set>

#include "orvane/tables.h"

namespace orvane {
namespace {

TEST(Tables, CatalogueOrderAndLists) {
    ASSERT_EQ(TABLES.front(), "companies");
    ASSERT_EQ(TABLES.back(), "stock_item_monthly_closing");
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) EXPECT_EQ(TABLES[1 + i], MASTER_TABLES[i]);
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) EXPECT_EQ(TABLES[12 + i], VOUCHER_TABLES[i]);
    EXPECT_EQ(MASTER_TABLES.back(), "stock_item_opening_batches");
    EXPECT_EQ(VOUCHER_TABLES.front(), "vouchers");
}

TEST(Tables, EveryTableStartsWithCompanyAndHasUniqueColumns) {
    std::vector<std::string_view> all(TABLES.begin(), TABLES.end());
    all.insert(all.end(), DERIVED_TABLES.begin(), DERIVED_TABLES.end());
    for (auto name : all) {
        const Table& t = table(name);
        ASSERT_GT(t.width(), 1u) << name;
        EXPECT_EQ(t.columns[0].name, "company") << name;
        std::set<std::string_view> seen;
        for (auto& c : t.columns) EXPECT_TRUE(seen.insert(c.name).second) << name << "." << c.name;
    }
    EXPECT_THROW(table("nope"), std::out_of_range);
}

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

}  // namespace
}  // namespace orvane
