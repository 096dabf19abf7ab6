// The schema statements file and how the sink reads it, and clickhouse::quote().
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own sql/01_schema.sql in a temporary folder and makes that folder the
// install folder, which is where the schema functions look for the file.
class SchemaFile : public ::testing::Test {
protected:
    // The install folder is a setting of the whole process. Without this reset a later test would
    // go on reading from this test's folder.
    void TearDown() override { orvane::set_install_folder(std::nullopt); }
    void write(const std::string& text) {
        fs::create_directories(folder.path() / "sql");
        // Binary mode keeps the \r\n and the odd line breaks of the tests as they are on every
        // platform. The unnamed stream closes at the end of this statement, so the file is
        // complete before it is read.
        std::ofstream(folder.path() / "sql" / "01_schema.sql", std::ios::binary) << text;
        orvane::set_install_folder(folder.path());
    }
    orvane::testing::TempFolder folder;
};

// A semicolon ends a statement only when nothing but blanks follows it on the line, so the two
// SELECTs stay together as one statement. Whole-line comments vanish, even inside a statement,
// while a comment after code is kept. The last statement needs no semicolon.
TEST_F(SchemaFile, StatementsSplitAtSemicolonsThatEndTheirLine) {
    write("-- heading comment\n"
          "CREATE TABLE IF NOT EXISTS a\n"
          "  -- a comment inside\n"
          "(x Int64) ENGINE = Memory;\n"
          "\r\n"
          "SELECT 'a;b'; SELECT 2;   \r\n"
          "   -- indented comment\n"
          "CREATE TABLE IF NOT EXISTS b (y String) -- kept\n"
          "ENGINE = Memory");
    EXPECT_EQ(orvane::clickhouse::schema_statements(), (std::vector<std::string>{
                                               "CREATE TABLE IF NOT EXISTS a\n(x Int64) ENGINE = Memory",
                                               "SELECT 'a;b'; SELECT 2",
                                               "CREATE TABLE IF NOT EXISTS b (y String) -- kept\nENGINE = Memory",
                                           }));
}

// Form feeds, NEL and the Unicode separators end lines too, so a comment after one is a
// whole-line comment and a ";" before one ends its statement.
TEST_F(SchemaFile, EveryKindOfLineBreakEndsALine) {
    // The breaks are, in order, form feed, U+2028, NEL, vertical tab, record separator and U+2029.
    // The form feed makes "-- page two" a line of its own, which is why it disappears.
    write("CREATE TABLE IF NOT EXISTS a (x Int64);\f-- page two\xE2\x80\xA8SELECT 1;\xC2\x85SELECT 2;\vSELECT 3;\x1e"
          "SELECT 4;\xE2\x80\xA9SELECT 5");
    EXPECT_EQ(orvane::clickhouse::schema_statements(), (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS a (x Int64)", "SELECT 1",
                                                                     "SELECT 2", "SELECT 3", "SELECT 4", "SELECT 5"}));
}

TEST_F(SchemaFile, TheLaterDefinitionOfATableWins) {
    write("CREATE TABLE IF NOT EXISTS a (x Int64) ENGINE = Memory;\n"
          "CREATE TABLE a_other (x Int64) ENGINE = Memory;\n"
          "create table if not exists c (x Int64) ENGINE = Memory;\n"
          "CREATE TABLE IF NOT EXISTS a (x Int64, y Int64) ENGINE = Memory;\n");
    auto definitions = orvane::clickhouse::table_definitions();
    ASSERT_EQ(definitions.size(), 1u) << "only the exact upper-case head counts";
    // The definition with column y came last in the file and replaced the first one for the same
    // name.
    EXPECT_EQ(definitions["a"], "CREATE TABLE IF NOT EXISTS a (x Int64, y Int64) ENGINE = Memory");
}

TEST_F(SchemaFile, AMissingFileIsAFileError) {
    // The folder is set without calling write, so it holds no schema file.
    orvane::set_install_folder(folder.path());
    try {
        orvane::clickhouse::schema_statements();
        FAIL();
    } catch (const std::system_error& e) {
        // The message has to name the file so that a user can tell what is missing.
        EXPECT_NE(std::string(e.what()).find("01_schema.sql"), std::string::npos) << e.what();
    }
}

// Both the quote and the backslash get a backslash in front, and a tab passes through unchanged.
// The \' case guards the order of escaping: doubling backslashes after escaping quotes would also
// double the one just added, and the quote would then end the literal early.
TEST(Quote, MakesASingleQuotedLiteral) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Acme", "'Acme'"},
        {"A'B Traders", "'A\\'B Traders'"},
        {"C\\D", "'C\\\\D'"},
        {"\\'", "'\\\\\\''"},
        {"", "''"},
        {"tab\there", "'tab\there'"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::clickhouse::quote(c.in), c.out) << c.in;
}

// The shipped file defines every table with the catalogue's columns in order, each with the
// type that keeps its kind.
TEST(ShippedSchema, MatchesTheCatalogue) {
    orvane::set_install_folder(fs::path(ORVANE_BINARY_DIR));
    auto definitions = orvane::clickhouse::table_definitions();
    // This test has no fixture to reset the folder, so it does so itself, before any assertion
    // below can leave the function.
    orvane::set_install_folder(std::nullopt);
    // Several kinds may share a type, as money and decimal2 do. A kind that is absent here makes
    // at() throw below, so a new Kind used by a table needs an entry.
    const std::map<orvane::Kind, std::string> type_of = {
        {orvane::Kind::text, "String"},          {orvane::Kind::date, "Date32"},
        {orvane::Kind::date_time, "DateTime"},   {orvane::Kind::money, "Decimal(18, 2)"},
        {orvane::Kind::decimal2, "Decimal(18, 2)"}, {orvane::Kind::decimal4, "Decimal(18, 4)"},
        {orvane::Kind::whole, "Int64"},          {orvane::Kind::flag, "UInt8"},
    };
    std::vector<std::string_view> all(orvane::TABLES.begin(), orvane::TABLES.end());
    all.insert(all.end(), orvane::DERIVED_TABLES.begin(), orvane::DERIVED_TABLES.end());
    for (auto name : all) {
        auto it = definitions.find(std::string(name));
        ASSERT_NE(it, definitions.end()) << name;
        const std::string& text = it->second;
        std::vector<std::pair<std::string, std::string>> columns;
        std::istringstream lines(text);
        // Relies on the file having one column per line with its name in backquotes; lines without
        // a backquote, such as the head, are passed over. A line "`qty` Decimal(18, 4)," yields
        // qty and Decimal(18, 4), since only the final comma is removed.
        for (std::string line; std::getline(lines, line);) {
            auto a = line.find('`');
            if (a == std::string::npos) continue;
            auto b = line.find('`', a + 1);
            std::string type = line.substr(b + 1);
            type = type.substr(type.find_first_not_of(' '));
            if (!type.empty() && type.back() == ',') type.pop_back();
            columns.emplace_back(line.substr(a + 1, b - a - 1), type);
        }
        const auto& table = orvane::table(name);
        // Stops before the loop below would index past the columns found.
        ASSERT_EQ(columns.size(), table.width()) << name;
        for (std::size_t i = 0; i < table.width(); ++i) {
            EXPECT_EQ(columns[i].first, table.columns[i].name) << name << " column " << i;
            EXPECT_EQ(columns[i].second, type_of.at(table.columns[i].kind)) << name << "." << columns[i].first;
        }
        // The search starts just past the name in the head, so it finds only a second appearance,
        // even one inside a longer word.
        const std::size_t head = std::string("CREATE TABLE IF NOT EXISTS ").size() + name.size();
        EXPECT_EQ(text.find(std::string(name), head), std::string::npos) << name << " names itself beyond its head";
        // Accepts the company as the first of several sort columns or as the only one.
        EXPECT_TRUE(text.find("ORDER BY (company,") != std::string::npos || text.find("ORDER BY company") != std::string::npos)
            << name << ": sort keys begin with the company";
    }
}

}  // namespace
