// The full-reload sink on a real ClickHouse engine (chDB behind the front): every statement
// it sends meets the engine that runs it, and what the tests check is what the database
// holds afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/sink_rows.h"

namespace {

namespace fs = std::filesystem;
using orvane::ClickHouse;
using orvane::ClickHouseSink;
using orvane::Rows;
using orvane::testing::ChFront;
using orvane::testing::company_rows;
using orvane::testing::table_row;

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::set_install_folder(fs::path(ORVANE_BINARY_DIR));
        front.query("CREATE DATABASE tally");
    }
    void TearDown() override {
        orvane::set_install_folder(std::nullopt);
        std::error_code ec;
        fs::remove_all(front.data().string() + "-install", ec);
    }

    std::string q(const std::string& sql) { return front.query(sql, "tally"); }

    ClickHouse client() {
        return ClickHouse(orvane::settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                                        .clickhouse_password = front.options().password,
                                        .clickhouse_database = "tally"}),
                          log, clock);
    }

    static void write_company(ClickHouseSink& sink, const std::string& company, int variant = 0) {
        sink.begin_company(company);
        for (const auto& [table, rows] : company_rows(company, variant)) sink.write(table, rows);
        sink.commit_company(company);
    }

    // One whole run: the companies exported, then the ones kept.
    void run(const std::vector<std::pair<std::string, int>>& exported, const std::vector<std::string>& kept = {},
             bool salary_lists = true) {
        ClickHouse ch = client();
        ClickHouseSink sink(ch, log, salary_lists);
        sink.begin();
        for (const auto& [company, variant] : exported) write_company(sink, company, variant);
        for (const auto& company : kept) sink.keep_company(company);
        sink.finish();
    }

    // Every live table, whole and sorted: what a reader of the database sees.
    std::string snapshot() {
        std::string out;
        for (auto t : orvane::TABLES) out += std::string(t) + ":\n" + q("SELECT * FROM " + std::string(t) + " ORDER BY ALL");
        return out;
    }
    std::string company_snapshot(const std::string& company) {
        std::string out;
        for (auto t : orvane::TABLES)
            out += std::string(t) + ":\n" +
                   q("SELECT * FROM " + std::string(t) + " WHERE company = " + orvane::clickhouse::quote(company) + " ORDER BY ALL");
        return out;
    }
    std::string work_tables() {
        return q("SELECT name FROM system.tables WHERE database = 'tally' AND (endsWith(name, '_new') OR "
                 "endsWith(name, '_stage')) ORDER BY name");
    }
    std::int64_t rows_of(const std::string& table, const std::string& company) {
        return std::stoll(q("SELECT count() FROM " + table + " WHERE company = " + orvane::clickhouse::quote(company)));
    }

    // Points the sink at a copy of the schema file changed by `edit`.
    void use_schema(const std::function<std::string(std::string)>& edit) {
        fs::path folder = front.data().string() + "-install";
        fs::create_directories(folder / "sql");
        std::ifstream in(fs::path(ORVANE_BINARY_DIR) / "sql" / "01_schema.sql");
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream(folder / "sql" / "01_schema.sql") << edit(text.str());
        orvane::set_install_folder(folder);
    }

    ChFront front;
    orvane::Log log;
    orvane::testing::MemoryLog memory{log};
    orvane::testing::FakeClock clock;
};

TEST_F(SinkTest, FirstRunIntoAnEmptyDatabase) {
    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    EXPECT_TRUE(sink.loaded_companies().empty());
    const long inserts_before = front.stat("inserts");
    write_company(sink, "Acme Traders");
    std::size_t written = 0;
    for (const auto& [table, rows] : company_rows("Acme Traders")) written += rows.empty() ? 0 : 1;
    // One insert per table with rows (none for a table without), and the 19 copies into _new.
    EXPECT_EQ(front.stat("inserts") - inserts_before, static_cast<long>(written + orvane::TABLES.size()));
    EXPECT_LT(written, orvane::TABLES.size()) << "the company has a table without rows";
    EXPECT_EQ(sink.keep_company("Never Loaded"), 0) << "a company without live rows copies nothing";
    EXPECT_EQ(q("SELECT count() FROM companies"), "0\n") << "nothing is live before the swap";
    sink.finish();

    auto expected = company_rows("Acme Traders");
    for (auto t : orvane::TABLES) {
        EXPECT_EQ(rows_of(std::string(t), "Acme Traders"), static_cast<std::int64_t>(expected[std::string(t)].size())) << t;
    }
    EXPECT_EQ(work_tables(), "") << "the work tables are dropped";
    EXPECT_EQ(sink.loaded_companies(), std::vector<std::string>{"Acme Traders"});
    // The kinds survive the trip: a date before 1970, money to the paisa, a line break.
    EXPECT_EQ(q("SELECT books_from FROM companies"), "1965-04-01\n");
    EXPECT_EQ(q("SELECT sum(amount), toTypeName(sum(amount)) FROM voucher_ledger_entries WHERE amount > 0"),
              "3001.5\tDecimal(38, 2)\n");
    EXPECT_EQ(q("SELECT DISTINCT narration FROM vouchers"), "line\\nbreak\\ttab\n");
    EXPECT_EQ(q("SELECT DISTINCT quantity FROM voucher_inventory_entries"), "-2.5\n");
}

// A run's hundreds of statements and inserts share one connection; when the server closes it
// between statements (as it does with a connection idle past its keep-alive time-out, while
// the loader reads Tally), the next statement opens another and the run goes on, no failure.
TEST_F(SinkTest, ARunKeepsItsConnectionAndReopensOneTheServerClosed) {
    const long connections = front.stat("connections"), requests = front.stat("requests");
    run({{"Acme Traders", 0}, {"Bharat Exports", 0}});
    // Not counted: the two stats requests of this test's own.
    EXPECT_EQ(front.stat("connections") - connections - 2, 1);
    EXPECT_GT(front.stat("requests") - requests, 200) << "one connection for all of them";

    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    EXPECT_GE(front.close_idle(), 1);  // and perhaps a stats request's connection on its way out
    write_company(sink, "Acme Traders", 1);
    EXPECT_GE(front.close_idle(), 1);  // and perhaps a stats request's connection on its way out
    sink.finish();
    EXPECT_EQ(ch.connections(), 3);
    for (const auto& r : memory.records()) EXPECT_NE(r.level, orvane::LogLevel::warning) << r.message;
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(sink.loaded_companies(), std::vector<std::string>{"Acme Traders"});
}

TEST_F(SinkTest, AFailedCompanyKeepsExactlyItsRowsWhileTheOtherIsReplaced) {
    run({{"Acme Traders", 0}, {"Bharat Exports", 0}});
    const std::string acme_before = company_snapshot("Acme Traders");

    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    // Acme fails part-way: some of its rows were written before reading it failed.
    sink.begin_company("Acme Traders");
    sink.write("groups", company_rows("Acme Traders", 5)["groups"]);
    EXPECT_EQ(sink.keep_company("Acme Traders"), 3) << "the live vouchers of the company";
    write_company(sink, "Bharat Exports", 1);
    sink.finish();

    EXPECT_EQ(company_snapshot("Acme Traders"), acme_before);
    auto fresh = company_rows("Bharat Exports", 1);
    for (auto t : orvane::TABLES) {
        EXPECT_EQ(rows_of(std::string(t), "Bharat Exports"), static_cast<std::int64_t>(fresh[std::string(t)].size())) << t;
    }
    EXPECT_EQ(q("SELECT count() FROM groups WHERE name LIKE '%v0' AND company = 'Bharat Exports'"), "0\n");
    EXPECT_EQ(sink.loaded_companies(), (std::vector<std::string>{"Acme Traders", "Bharat Exports"}));
}

TEST_F(SinkTest, ADefinitionThatGainedAColumn) {
    run({{"Acme Traders", 0}, {"Bharat Exports", 0}});
    use_schema([](std::string text) {
        return std::regex_replace(text, std::regex("(CREATE TABLE IF NOT EXISTS ledgers\n\\(\n)"),
                                  "$1    `note` String DEFAULT 'none',\n");
    });
    // The live table has not got the column yet; the new definition reaches it at the swap.
    run({{"Bharat Exports", 1}}, {"Acme Traders"});
    EXPECT_EQ(q("SELECT company, note, count() FROM ledgers GROUP BY company, note ORDER BY company"),
              "Acme Traders\tnone\t2\nBharat Exports\tnone\t3\n");
    EXPECT_EQ(q("SELECT name FROM system.columns WHERE database = 'tally' AND table = 'ledgers' AND position = 1"),
              "note\n");
}

TEST_F(SinkTest, NamesWithQuotesBackslashesAndLineBreaks) {
    const std::vector<std::string> names = {"A'B Traders", "C\\D Exports", "Tab\tand\nline", "Plain \"quoted\""};
    std::vector<std::pair<std::string, int>> exported;
    for (const auto& n : names) exported.emplace_back(n, 0);
    run(exported);
    std::map<std::string, std::string> before;
    for (const auto& n : names) before[n] = company_snapshot(n);

    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sink.loaded_companies(), sorted);
    for (const auto& n : names) EXPECT_EQ(sink.keep_company(n), 3) << n;
    sink.finish();
    for (const auto& n : names) EXPECT_EQ(company_snapshot(n), before[n]) << n;
    EXPECT_EQ(q("SELECT count() FROM companies"), "4\n");
}

TEST_F(SinkTest, AStageCountThatDisagreesStopsTheRun) {
    run({{"A'B Traders", 0}});
    const std::string live = snapshot();

    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    sink.begin_company("A'B Traders");
    for (const auto& [table, rows] : company_rows("A'B Traders", 1)) sink.write(table, rows);
    // Rows added behind the sink's back.
    q("INSERT INTO ledgers_stage (company, name) VALUES ('A\\'B Traders', 'intruder')");
    try {
        sink.commit_company("A'B Traders");
        FAIL() << "the commit went through";
    } catch (const orvane::SyncError& e) {
        EXPECT_STREQ(e.what(), "ledgers_stage holds 4 rows of \"A'B Traders\", 3 were inserted; nothing swapped in");
    }
    EXPECT_EQ(q("SELECT count() FROM groups_new"), "0\n") << "no table of the company reached _new";
    sink.abort("");
    EXPECT_EQ(snapshot(), live);
    EXPECT_EQ(work_tables(), "");
}

TEST_F(SinkTest, ANewCountThatDisagreesStopsBeforeTheSwaps) {
    run({{"Acme Traders", 0}});
    const std::string live = snapshot();
    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    write_company(sink, "Acme Traders", 1);
    q("INSERT INTO vouchers_new (company, guid) VALUES ('Acme Traders', 'stray')");
    try {
        sink.finish();
        FAIL() << "finish went through";
    } catch (const orvane::SyncError& e) {
        EXPECT_STREQ(e.what(), "vouchers_new holds 4 rows, 3 were expected; nothing swapped in");
    }
    sink.abort("");
    EXPECT_EQ(snapshot(), live);
}

TEST_F(SinkTest, ASchemaFileThatLacksATable) {
    use_schema([](std::string text) {
        return std::regex_replace(text, std::regex("CREATE TABLE IF NOT EXISTS units\n"), "CREATE TABLE IF NOT EXISTS unit_list\n");
    });
    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    try {
        sink.begin();
        FAIL() << "begin went through";
    } catch (const orvane::SyncError& e) {
        EXPECT_STREQ(e.what(), "the schema statements file has no definition of table units");
    }
    EXPECT_NE(work_tables(), "") << "the tables before it were set up";
    sink.abort("");
    EXPECT_EQ(work_tables(), "");
}

TEST_F(SinkTest, SalaryListsOffTouchNoDerivedTable) {
    run({{"Acme Traders", 0}});
    q("INSERT INTO salary_ledgers (company, ledger, rule) VALUES ('Old', 'Old Wages', 'name')");
    ClickHouse ch = client();
    ClickHouseSink sink(ch, log, false);
    sink.begin();
    EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'tally' AND name LIKE 'salary%'"), "2\n")
        << "no work table of a derived table";
    write_company(sink, "Acme Traders", 1);
    sink.finish();
    EXPECT_EQ(q("SELECT company, ledger, rule FROM salary_ledgers"), "Old\tOld Wages\tname\n");
    EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'tally' AND name LIKE 'salary%'"), "2\n");
}

// The salary lists, case by case. Each ledger of the table below is either taken with its
// rule or absent.
TEST_F(SinkTest, SalaryRules) {
    const std::string co = "Acme Traders";
    Rows groups, ledgers, lines, vouchers;
    auto group = [&](const std::string& c, const std::string& name, const std::string& parent) {
        groups.push_back(table_row("groups", c, {{"name", name}, {"parent", parent}}));
    };
    auto ledger = [&](const std::string& c, const std::string& name, const std::string& parent) {
        ledgers.push_back(table_row("ledgers", c, {{"name", name}, {"parent", parent}}));
    };
    int voucher = 0;
    auto used = [&](const std::string& c, const std::string& type, const std::vector<std::string>& on) {
        std::string guid = c + "-v" + std::to_string(++voucher);
        vouchers.push_back(table_row("vouchers", c, {{"guid", guid}, {"voucher_type", type}}));
        int line = 0;
        for (const auto& l : on) {
            lines.push_back(table_row("voucher_ledger_entries", c,
                                      {{"voucher_guid", guid}, {"voucher_type", type}, {"line_no", std::to_string(++line)},
                                       {"ledger", l}}));
        }
        return guid;
    };

    group(co, "Indirect Expenses", "Primary");
    group(co, "Wages Payable", "Primary");
    group(co, "Staff Costs", "Wages Payable");
    group(co, "Salaries", "Indirect Expenses");
    group(co, "Loans & Advances (Asset)", "Current Assets");
    group(co, "Current Assets", "Primary");
    group(co, "Staff Loans", "Loans & Advances (Asset)");
    group(co, "Perks", "Salary Heads");  // a parent that is no group ends the chain
    // Two chains of 60 groups: D1 -> D2 -> ... -> D60 -> Primary. In the first the 50th
    // group (the 49th parent of D1) is a wages group, in the second the 51st.
    for (int chain = 0; chain < 2; ++chain) {
        std::string p = chain == 0 ? "Near" : "Far";
        for (int i = 1; i <= 60; ++i) {
            std::string name = (chain == 0 && i == 50) || (chain == 1 && i == 51) ? p + " Wages" : p + " " + std::to_string(i);
            int next = i + 1;
            std::string parent = i == 60 ? "Primary"
                                 : (chain == 0 && next == 50) || (chain == 1 && next == 51) ? p + " Wages"
                                                                                            : p + " " + std::to_string(next);
            group(co, name, parent);
        }
    }
    // The same group names in another company mean nothing there.
    group("Other Co", "Staff Costs", "Indirect Expenses");

    ledger(co, "Alice", "Staff Costs");                 // group: an ancestor is Wages Payable
    ledger(co, "Staff Remuneration", "Indirect Expenses");  // name
    ledger(co, "Salary Account", "Salaries");          // group and name: group
    ledger(co, "Loan to Bob", "Staff Loans");          // advance: used on a salary voucher
    ledger(co, "Loan to Dan", "Loans & Advances (Asset)");  // advance: SALARY in upper case
    ledger(co, "Loan to Carl", "Loans & Advances (Asset)"); // absent: only on a payment
    ledger(co, "Rent", "Indirect Expenses");           // absent
    ledger(co, "Bonus", "Perks");                      // group: the chain ends at Salary Heads
    ledger(co, "Near Ledger", "Near 1");               // group: the 49th parent is looked at
    ledger(co, "Far Ledger", "Far 1");                 // absent: the 50th parent is not
    ledger(co, "Orphan", "No Such Group");             // absent: no flags
    ledger("Other Co", "Alice", "Staff Costs");        // absent
    ledger("Other Co", "Loan to Bob", "Loans & Advances (Asset)");  // absent: no such group there

    std::string v1 = used(co, "Monthly Salary", {"Alice", "Staff Remuneration", "Loan to Bob"});
    std::string v2 = used(co, "SALARY JV", {"Loan to Dan", "Rent"});
    used(co, "Payment", {"Loan to Carl", "Rent"});
    std::string v4 = used(co, "Payment", {"Near Ledger"});
    used("Other Co", "Salary", {"Loan to Bob", "Alice"});

    ClickHouse ch = client();
    ClickHouseSink sink(ch, log);
    sink.begin();
    for (const std::string& c : {co, std::string("Other Co")}) {
        sink.begin_company(c);
        auto only = [&](const Rows& rows) {
            Rows out;
            for (const auto& r : rows)
                if (std::get<std::string>(r[0]) == c) out.push_back(r);
            return out;
        };
        sink.write("groups", only(groups));
        sink.write("ledgers", only(ledgers));
        sink.write("vouchers", only(vouchers));
        sink.write("voucher_ledger_entries", only(lines));
        sink.write("companies", {table_row("companies", c)});
        sink.commit_company(c);
    }
    sink.finish();

    struct Expected {
        std::string ledger;
        std::string rule;  // empty: absent
    };
    const std::vector<Expected> expected = {
        {"Alice", "group"},       {"Staff Remuneration", "name"}, {"Salary Account", "group"},
        {"Loan to Bob", "advance"}, {"Loan to Dan", "advance"},   {"Loan to Carl", ""},
        {"Rent", ""},             {"Bonus", "group"},             {"Near Ledger", "group"},
        {"Far Ledger", ""},       {"Orphan", ""},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(q("SELECT groupArray(rule) FROM salary_ledgers WHERE company = 'Acme Traders' AND ledger = " +
                    orvane::clickhouse::quote(e.ledger)),
                  e.rule.empty() ? "[]\n" : "['" + e.rule + "']\n")
            << e.ledger;
    }
    EXPECT_EQ(q("SELECT count() FROM salary_ledgers WHERE company = 'Other Co'"), "0\n");
    // Every voucher with a line on a salary ledger, once.
    std::vector<std::string> guids = {v1, v2, v4};
    std::sort(guids.begin(), guids.end());
    std::string want;
    for (const auto& g : guids) want += "Acme Traders\t" + g + "\n";
    EXPECT_EQ(q("SELECT company, voucher_guid FROM salary_vouchers ORDER BY ALL"), want);
}

// Nothing lost: a loader process killed in the middle of a run leaves the live tables as
// they were, and the next run succeeds.
TEST_F(SinkTest, ALoaderKilledMidRunLeavesTheLiveTables) {
    run({{"Acme Traders", 0}, {"Bharat Exports", 0}});
    const std::string live = snapshot();
    // The loader's 3rd insert hangs in the server: it is then between two companies' inserts.
    front.set_faults({{"stall-insert", "3:600"}});

    pid_t loader = fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
        try {
            ClickHouse ch = client();
            ClickHouseSink sink(ch, log);
            sink.begin();
            write_company(sink, "Acme Traders", 1);
            write_company(sink, "Bharat Exports", 1);
            sink.finish();
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    // Bounded wait for the loader to reach the hanging insert.
    for (int i = 0; i < 600 && front.stat("stalled") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(front.stat("stalled"), 1) << "the loader never reached its third insert";
    ASSERT_EQ(kill(loader, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(loader, &status, 0), loader);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the loader ended before it was killed";

    front.set_faults({});  // the hanging insert is cancelled
    EXPECT_EQ(snapshot(), live);
    EXPECT_NE(work_tables(), "") << "the killed run left its work tables";

    run({{"Acme Traders", 2}, {"Bharat Exports", 2}});
    EXPECT_EQ(work_tables(), "");
    EXPECT_EQ(q("SELECT count() FROM groups"), "8\n");
    EXPECT_EQ(q("SELECT count() FROM groups WHERE endsWith(name, 'v2')"), "8\n");
}

}  // namespace
