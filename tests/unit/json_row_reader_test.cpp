// Rows read back from JSON lines: every kind of value round-trips to the same text the
// writer gave, and lines that are not rows of their table are refused with the column named
// and the value left out.
#include <gtest/gtest.h>

#include <string>

#include "orvane/json/row_reader.h"
#include "orvane/json/writer.h"
#include "support/row_builder.h"
#include "support/sink_rows.h"

namespace orvane::json {
namespace {

using orvane::testing::make_row;

// Both sides of every round trip are rendered through this one helper, so a mismatch comes from
// reading the row back and not from two ways of writing it.
std::string line_of(const Table& table, const Row& row) { return orvane::testing::json_row(table, row); }

// Turns the outcome into text that a case table can compare. A line that is accepted yields
// "(read)", which equals none of the expected errors, so an unexpected success fails with a
// readable difference. Only RowError is caught; another exception type escapes and fails the whole
// test.
std::string error_of(std::string_view table_name, const std::string& line) {
    try {
        read_row(table(table_name), line);
    } catch (const RowError& e) {
        return e.what();
    }
    return "(read)";
}

// The written lines are compared, not the values, because a decimal may lose digits on its way
// through a JSON number. The opening_value 12345678901234567.89 is written as
// 1.2345678901234568e+16, so the row read back holds another decimal that still writes the same
// line. The alter_id is 2^53 + 1, which no double can hold; a reader that went through a double
// would return 9007199254740992 and the line would differ.
TEST(JsonRowReader, EveryKindReadsBackToTheSameText) {
    const Table& items = table("stock_items");
    Row row = make_row("stock_items", {{"company", "Acme \"Traders\" \xE2\x82\xB9"},
                                       {"name", "Steel\tRod\n12mm\\x"},
                                       {"opening_quantity", "0.0001"},
                                       {"opening_rate", "-12345.6789"},
                                       {"opening_value", "12345678901234567.89"},
                                       {"closing_quantity", "1000000"},
                                       {"closing_value", "-0.05"},
                                       {"alter_id", std::int64_t{9007199254740993}}});
    std::string line = line_of(items, row);
    Row back = read_row(items, line);
    EXPECT_EQ(line_of(items, back), line);
    // These typed reads add what equal lines cannot show: std::get throws if a column came back as
    // another kind, and to_string shows the decimal digits themselves.
    EXPECT_EQ(std::get<std::string>(back[0]), "Acme \"Traders\" \xE2\x82\xB9");
    EXPECT_EQ(std::get<Decimal>(back[items.index("opening_rate")]).to_string(), "-12345.6789");
    EXPECT_EQ(std::get<Decimal>(back[items.index("closing_value")]).to_string(), "-0.05");

    const Table& companies = table("companies");
    // This table brings in the two kinds that stock_items leaves out here, a bare date and a
    // date-time with its seconds.
    Row company = make_row("companies", {{"company", "Acme"},
                                         {"books_from", Date{2023, 4, 1}},
                                         {"synced_at", DateTime{Date{2024, 3, 31}, 23, 59, 58}}});
    std::string company_line = line_of(companies, company);
    EXPECT_EQ(line_of(companies, read_row(companies, company_line)), company_line);
    EXPECT_EQ(std::get<DateTime>(read_row(companies, company_line)[companies.index("synced_at")]),
              (DateTime{Date{2024, 3, 31}, 23, 59, 58}));
}

// Only the company is given, so this covers each table's column order and kinds rather than
// unusual values. A table added to TABLES is tested without a change here.
TEST(JsonRowReader, EveryTableOfTheCatalogueRoundTrips) {
    for (auto name : TABLES) {
        const Table& t = table(name);
        Row row = make_row(name, {{"company", "Acme"}});
        std::string line = line_of(t, row);
        EXPECT_EQ(line_of(t, read_row(t, line)), line) << name;
    }
}

TEST(JsonRowReader, LinesThatAreNotRowsOfTheTableNameTheColumnNotTheValue) {
    // A complete, valid row, so that the case appending " {}" fails only because of what follows
    // the object.
    const std::string good = line_of(table("cost_centres"), make_row("cost_centres", {{"company", "Acme"}}));
    // Members are checked as they are read, and the count of columns comes last. That is why
    // {"company": 5} is refused for its kind although five columns are missing too, while
    // {"company": "Acme"} gets as far as the count. To reach a later column, a case must therefore
    // give valid members for all the columns before it. A flag is the number 0 or 1, so both 2 and
    // true are refused.
    struct Case {
        const char* table;
        std::string line;
        std::string error;
    } cases[] = {
        {"cost_centres", "", "is not JSON"},
        {"cost_centres", "{\"company\": \"Acme\"", "is not JSON"},
        {"cost_centres", "[1, 2]", "is not a JSON object"},
        {"cost_centres", "\"secret-value\"", "is not a JSON object"},
        {"cost_centres", good + " {}", "is not JSON"},
        {"cost_centres", "{\"company\": \"Acme\"}", "has 1 members, the table has 6 columns"},
        {"cost_centres", "{\"name\": \"x\"}", "member 1 should be column 'company'"},
        {"cost_centres", "{\"company\": 5}", "column 'company' is not a text"},
        {"cost_centres", "{\"company\": {\"a\": 1}}", "a member holds an object"},
        {"cost_centres", "{\"company\": [\"Acme\"]}", "a member holds a list"},
        {"cost_centres", "{\"company\": null}", "column 'company' is not a text"},
        {"voucher_types",
         "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"guid\": \"g\", \"alter_id\": 1.5, "
         "\"is_active\": 1}",
         "column 'alter_id' is not a whole number"},
        {"voucher_types",
         "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"guid\": \"g\", \"alter_id\": 1, "
         "\"is_active\": 2}",
         "column 'is_active' is not a flag"},
        {"voucher_types",
         "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"guid\": \"g\", \"alter_id\": 1, "
         "\"is_active\": 1, \"extra\": 1}",
         "has more members than the table's 6 columns"},
        {"companies", "{\"company\": \"A\", \"guid\": \"g\", \"books_from\": \"2024-02-30\"}",
         "column 'books_from' is not a date"},
        {"companies", "{\"company\": \"A\", \"guid\": \"g\", \"books_from\": \"20240201\"}",
         "column 'books_from' is not a date"},
        {"companies",
         "{\"company\": \"A\", \"guid\": \"g\", \"books_from\": \"2024-02-01\", \"synced_from\": \"2024-02-01\", "
         "\"synced_to\": \"2024-02-01\", \"synced_at\": \"2024-02-01 24:00:00\"}",
         "column 'synced_at' is not a date-time"},
        {"groups",
         "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"primary_group\": \"D\", \"nature\": \"E\", "
         "\"is_revenue\": 0, \"affects_gross_profit\": 0, \"opening_balance\": \"12.5\"}",
         "column 'opening_balance' is not a money"},
        {"groups",
         "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"primary_group\": \"D\", \"nature\": \"E\", "
         "\"is_revenue\": true}",
         "column 'is_revenue' is not a flag"},
    };
    for (const auto& c : cases) {
        std::string error = error_of(c.table, c.line);
        EXPECT_EQ(error, c.error) << c.table << ": " << c.line;
        // Only one case contains this text, but the rule holds for all of them: an error names the
        // column or the shape, never the content of the line.
        EXPECT_EQ(error.find("secret-value"), std::string::npos);
    }
}

TEST(JsonRowReader, WholeNumbersInDecimalColumnsAndExponentsRead) {
    const Table& groups = table("groups");
    std::string line =
        "{\"company\": \"A\", \"name\": \"B\", \"parent\": \"C\", \"primary_group\": \"D\", \"nature\": \"E\", "
        "\"is_revenue\": 0, \"affects_gross_profit\": 1, \"opening_balance\": 12, \"closing_balance\": 1e+16, "
        "\"guid\": \"g\", \"alter_id\": -3}";
    Row row = read_row(groups, line);
    // The number 12 carries no decimal places, so the two places come from the column.
    EXPECT_EQ(std::get<Decimal>(row[groups.index("opening_balance")]).to_string(), "12.00");
    // The writer itself produces 1e+16 for this amount, so the reader has to expand exponents to
    // accept the writer's own lines.
    EXPECT_EQ(std::get<Decimal>(row[groups.index("closing_balance")]).to_string(), "10000000000000000.00");
    EXPECT_EQ(std::get<std::int64_t>(row[groups.index("alter_id")]), -3);
}

}  // namespace
}  // namespace orvane::json
