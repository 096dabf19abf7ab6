// The full reload end to end: the export run reads tally-sim and loads a real ClickHouse
// engine (chDB behind the front) through the full-reload sink, the way the direct load does,
// aborting the sink when the run fails. Every point at which Tally or ClickHouse can fail is
// hit in turn, and what is checked is what a reader of the live tables sees afterwards and
// what the run reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/run/export_run.h"
#include "orvane/run/status.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "tally_sim/simulator.h"
#include "support/memory_log.h"
#include "support/status_print.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string ACME = "Acme Traders";
const std::string RAVI = "Ravi's Stores";

sim::Fault tally_fault(sim::FaultKind kind, const char* object_type, int nth, int times = 1) {
    sim::Fault f;
    f.kind = kind;
    f.object_type = object_type;
    f.nth = nth;
    f.times = times;
    return f;
}

// What the caller of a run sees: the result, or the failure after it aborted the sink.
struct Outcome {
    std::optional<RunResult> result;
    std::string kind, message;
};

struct ClickHouseCase;

class Reload : public ::testing::Test {
protected:
    Reload() : sim_(books()), clock_(DateTime{Date{2024, 6, 2}, 9, 0, 0}), memory_(log_) {}

    static sim::Options books() {
        sim::Options o;
        o.seed = 3;
        o.companies = 2;
        o.company_names = {ACME, RAVI};
        o.vouchers_per_day = 2;
        o.ledgers = 32;
        o.stock_items = 4;
        return o;
    }

    void SetUp() override {
        sim_.start();
        front_.query("CREATE DATABASE books");
        // The first successful run: April of both companies.
        Outcome first = load(Date{2024, 4, 30});
        ASSERT_TRUE(first.result) << first.message;
        ASSERT_EQ(run_status(first.result->ok, first.result->kept), RunStatus::ok);
        before_ = live();
        ravi_before_ = live(RAVI);
        ravi_vouchers_ = q("SELECT count() FROM vouchers WHERE company = " + clickhouse::quote(RAVI));
        ravi_vouchers_.pop_back();  // the line feed
    }

    // One run up to `last`, as the direct load runs it: a failed run aborts the sink.
    Outcome load(Date last, const std::vector<std::string>& only = {}, bool abort_reaches_clickhouse = true) {
        Settings settings = settings::make({.tally_url = sim_.url(), .companies = std::vector<std::string>{ACME, RAVI},
                                  .clickhouse_url = front_.url(), .clickhouse_user = "default",
                                  .clickhouse_password = front_.options().password,
                                  .clickhouse_database = "books"});
        ClickHouse ch(settings, log_, clock_);
        ClickHouseSink sink(ch, log_);
        Outcome o;
        try {
            o.result = run_export(settings, sink, log_, std::nullopt, last, only, clock_);
        } catch (const Error& e) {
            o.kind = e.kind();
            o.message = e.what();
            if (!abort_reaches_clickhouse) front_.set_faults({{"refuse", "1"}});
            sink.abort(o.message);
        }
        return o;
    }

    std::string q(const std::string& sql) { return front_.query(sql, "books"); }

    // Every live table, the derived ones too, or one company's rows of them: per table its
    // row count and a sum of row hashes, which changes with any value of any row.
    std::string live(const std::optional<std::string>& company = std::nullopt) {
        std::string out;
        auto add = [&](std::string_view t) {
            std::string where = company ? " WHERE company = " + clickhouse::quote(*company) : "";
            out += std::string(t) + " " + q("SELECT count(), sum(cityHash64(*)) FROM " + std::string(t) + where);
        };
        for (auto t : TABLES) add(t);
        for (auto t : DERIVED_TABLES) add(t);
        return out;
    }
    std::string work_tables() {
        return q("SELECT name FROM system.tables WHERE database = 'books' AND (endsWith(name, '_new') OR "
                 "endsWith(name, '_stage')) ORDER BY name");
    }
    // The month of each company's last voucher, the way to tell a new load from the old.
    std::string last_months() {
        return q("SELECT company, toYYYYMM(max(date)) FROM vouchers GROUP BY company ORDER BY company");
    }

    // Each case's run fails at ClickHouse and leaves the live tables; then a run loads.
    void expect_failures_leave_the_live_tables(const std::vector<ClickHouseCase>& cases);

    sim::Simulator sim_;
    testing::ChFront front_;
    testing::FakeClock clock_;
    Log log_;
    testing::MemoryLog memory_;
    std::string before_, ravi_before_, ravi_vouchers_;
};

// ClickHouse failing at any statement ends the run with that failure: nothing is reported as
// a success, no sink failure is taken for a company that could not be read, and the live
// tables are exactly as the last successful run left them. In every run Ravi's Stores fails
// at Tally in its third chunk of vouchers (after rows of it reached the stage tables), so the
// run also keeps a company. The points are in three tables, one per stage of the run.
const std::string INJECTED = "HTTP 500, Code 1001 STD_EXCEPTION";
const std::vector<double> NO_WAITS, TALLY_WAITS = {10, 20}, INSERT_WAITS = {5, 10};

struct ClickHouseCase {
    const char* name;
    std::string text;  // the failing statement holds this text
    int from;          // from its N-th occurrence on
    std::string message;
    std::vector<double> waits;  // the waits of the run: Tally's retries, an insert's
    std::vector<std::string> only = {};
};

void Reload::expect_failures_leave_the_live_tables(const std::vector<ClickHouseCase>& cases) {
    for (const ClickHouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_faults();
        // Acme's ten chunks of April and May come first; each request is tried three times.
        sim_.add_fault(tally_fault(sim::FaultKind::http_error, "Voucher", 13, 3));
        front_.set_faults({{"fail-text", std::to_string(c.from) + ":" + c.text}});
        const std::size_t slept = clock_.sleeps().size();

        Outcome o = load(Date{2024, 5, 31}, c.only);
        front_.set_faults({});
        EXPECT_FALSE(o.result) << "reported as " << status_word(run_status(o.result->ok, o.result->kept));
        EXPECT_EQ(o.kind, "ClickHouseError");
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(live(), before_);
        EXPECT_EQ(work_tables(), "") << "abort drops the work tables";
        // Only insert chunks are retried (5 s, then 10 s), and Tally's requests (10 s, 20 s).
        std::vector<double> waits = clock_.sleeps();
        waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(slept));
        EXPECT_EQ(waits, c.waits);
    }

    // The next run loads May.
    sim_.clear_faults();
    Outcome next = load(Date{2024, 5, 31});
    ASSERT_TRUE(next.result) << next.message;
    EXPECT_EQ(run_status(next.result->ok, next.result->kept), RunStatus::ok);
    EXPECT_EQ(last_months(), "Acme Traders\t202405\nRavi\\'s Stores\t202405\n");
    EXPECT_EQ(work_tables(), "");
}

TEST_F(Reload, ClickHouseFailingWhileLoadingLeavesTheLiveTables) {
    expect_failures_leave_the_live_tables({
        {"begin: a live table", "CREATE TABLE IF NOT EXISTS ledgers", 1, INJECTED, NO_WAITS},
        {"begin: a work table", "CREATE TABLE vouchers_stage", 1, INJECTED, NO_WAITS},
        {"begin_company", "TRUNCATE TABLE groups_stage", 1, INJECTED, NO_WAITS},
        {"an insert, after its retries", "INSERT INTO voucher_ledger_entries_stage", 1,
         "insert into voucher_ledger_entries_stage failed 3 times: " + INJECTED, INSERT_WAITS},
        {"a stage count", "SELECT count() FROM ledgers_stage", 1, INJECTED, NO_WAITS},
        {"commit_company: a copy", "INSERT INTO vouchers_new SELECT * FROM vouchers_stage", 1, INJECTED, NO_WAITS},
    });
}

TEST_F(Reload, ClickHouseFailingWhileKeepingLeavesTheLiveTables) {
    expect_failures_leave_the_live_tables({
        {"keep_company: emptying the stages", "TRUNCATE TABLE groups_stage", 3, INJECTED, TALLY_WAITS},
        {"keep_company: the shared columns", "FROM system.columns", 1, INJECTED, TALLY_WAITS},
        {"keep_company: a live count", "SELECT count() FROM ledgers WHERE company", 1, INJECTED, TALLY_WAITS},
        {"keep_company: a copy of kept rows", "INSERT INTO vouchers_new (", 1, INJECTED, TALLY_WAITS},
        {"keep_company: the kept vouchers", "SELECT count() FROM vouchers WHERE company", 2, INJECTED, TALLY_WAITS},
        {"loaded_companies", "SELECT DISTINCT company FROM companies", 1, INJECTED, NO_WAITS, {ACME}},
        {"keep_company outside the run", "INSERT INTO ledgers_new (", 1, INJECTED, NO_WAITS, {ACME}},
    });
}

TEST_F(Reload, ClickHouseFailingInFinishLeavesTheLiveTables) {
    expect_failures_leave_the_live_tables({
        {"a _new count", "SELECT count() FROM vouchers_new", 1, INJECTED, TALLY_WAITS},
        {"the salary ledgers", "INSERT INTO salary_ledgers_new", 1, INJECTED, TALLY_WAITS},
        {"the salary vouchers", "INSERT INTO salary_vouchers_new", 1, INJECTED, TALLY_WAITS},
        {"marking the tables for the swap", "ALTER TABLE vouchers_new MODIFY COMMENT", 1, INJECTED, TALLY_WAITS},
        {"the first swap, after its retries", "EXCHANGE TABLES companies_new AND companies", 1,
         "swapping in companies failed 3 times: " + INJECTED + "; nothing swapped in", {10, 20, 5, 10}},
    });
}

// An abort that cannot reach ClickHouse leaves the work tables behind and the live tables as
// they were; the next run starts afresh and loads.
TEST_F(Reload, AnAbortThatCannotReachClickHouse) {
    front_.set_faults({{"fail-text", "1:SELECT count() FROM vouchers_new"}});
    Outcome o = load(Date{2024, 5, 31}, {}, false);
    front_.set_faults({});
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.kind, "ClickHouseError");
    EXPECT_NE(work_tables(), "");
    EXPECT_EQ(live(), before_);

    Outcome next = load(Date{2024, 5, 31});
    ASSERT_TRUE(next.result) << next.message;
    EXPECT_EQ(last_months(), "Acme Traders\t202405\nRavi\\'s Stores\t202405\n");
    EXPECT_EQ(work_tables(), "");
}

// A swap that fails half-way for good ends the run with the tables swapped so far holding the
// new data: the abort keeps the others' new data, and the next run swaps it in before
// anything else, with a warning, so the two never stay mixed past the start of the next run.
TEST_F(Reload, ASwapThatFailsHalfWayIsCompletedByTheNextRun) {
    front_.set_faults({{"fail-text", "1:EXCHANGE TABLES vouchers_new AND vouchers"}});
    Outcome o = load(Date{2024, 5, 31});
    front_.set_faults({});
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.message, "swapping in vouchers failed 3 times: HTTP 500, Code 1001 STD_EXCEPTION; 12 of 22 tables "
                         "hold the new data, the next run swaps in the others before anything else");
    EXPECT_EQ(q("SELECT synced_to FROM companies WHERE company = 'Acme Traders'"), "2024-05-31\n");
    EXPECT_EQ(last_months(), "Acme Traders\t202404\nRavi\\'s Stores\t202404\n");

    // The next run, to April only: begin first swaps the rest of May in, then April replaces it.
    Outcome next = load(Date{2024, 4, 30});
    ASSERT_TRUE(next.result) << next.message;
    std::vector<std::string> warnings;
    for (const auto& rec : memory_.records()) {
        if (rec.level == LogLevel::warning && rec.message.find("stopped half-way") != std::string::npos)
            warnings.push_back(rec.message);
    }
    EXPECT_THAT(warnings, ElementsAre("the load of 2024-06-02 09:00:00 stopped half-way through its swap (12 of 22 "
                                      "tables swapped in); swapping in the other 10 before anything else"));
    EXPECT_EQ(live(), before_);
    EXPECT_EQ(work_tables(), "");
}

// Once every table has been swapped, the new data is what readers see: the run has
// succeeded, and a failure to drop the work tables after that is a warning, not a failed
// run. The next run drops what was left.
TEST_F(Reload, WorkTablesThatWillNotDropAfterTheSwaps) {
    // "DROP TABLE IF EXISTS companies_new" is sent by begin, then by the drop after the swaps.
    front_.set_faults({{"fail-text", "2:DROP TABLE IF EXISTS companies_new"}});
    Outcome o = load(Date{2024, 5, 31});
    front_.set_faults({});
    ASSERT_TRUE(o.result) << o.kind << ": " << o.message;
    EXPECT_EQ(run_status(o.result->ok, o.result->kept), RunStatus::ok);
    EXPECT_EQ(last_months(), "Acme Traders\t202405\nRavi\\'s Stores\t202405\n");
    bool warned = false;
    for (const auto& rec : memory_.records()) {
        if (rec.level == LogLevel::warning && rec.message.rfind("could not drop the work tables", 0) == 0) {
            EXPECT_THAT(rec.message, HasSubstr("STD_EXCEPTION"));
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_NE(work_tables(), "");

    Outcome next = load(Date{2024, 4, 30});
    ASSERT_TRUE(next.result) << next.message;
    EXPECT_EQ(work_tables(), "");
    EXPECT_EQ(live(), before_) << "April again, as the first run loaded it";
}

// Tally failing for one company at any point of its export keeps exactly that company's rows
// of the last successful run, however much of it had been written, while the other company
// is replaced; a failure to give the books end is no failure at all.
TEST_F(Reload, TallyFailingForOneCompanyKeepsItsRows) {
    struct Case {
        const char* name;
        sim::Fault fault;
        bool kept;
        std::string message;  // the kept line's text after "NOT EXPORTED ("
    };
    // Requests in order: per company its "Company" record and books end, the masters (one
    // "Ledger", one "StockItem"), then for each month its voucher chunks and a "StockItem"
    // month end. Acme goes first: five chunks a month, three "StockItem" requests.
    auto cut_after = [](std::uint64_t bytes) {
        sim::Fault f = tally_fault(sim::FaultKind::cut, "Voucher", 17);
        f.bytes = bytes;
        return f;
    };
    const std::string cut_short = "TallyError: Tally stopped sending: answer cut short";
    const std::string no_answer = "TallyError: Tally at " + sim_.url() + " did not answer: HTTP error: 500";
    const Case cases[] = {
        {"the company record", tally_fault(sim::FaultKind::http_error, "Company", 3, 3), true, no_answer},
        {"the masters", tally_fault(sim::FaultKind::http_error, "Ledger", 2, 3), true, no_answer},
        {"a chunk of vouchers", tally_fault(sim::FaultKind::http_error, "Voucher", 13, 3), true, no_answer},
        {"a chunk cut before its first byte", tally_fault(sim::FaultKind::cut, "Voucher", 17), true, cut_short},
        {"a chunk cut after some of its vouchers", cut_after(2000), true, cut_short},
        {"the last month end", tally_fault(sim::FaultKind::http_error, "StockItem", 6, 3), true, no_answer},
        {"a guard refusing a chunk", tally_fault(sim::FaultKind::outside_period, "Voucher", 12), true,
         "SyncError: Tally returned vouchers outside 2024-04-08 .. 2024-04-14; nothing loaded"},
        {"the books end", tally_fault(sim::FaultKind::http_error, "Company", 4, 3), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_faults();
        sim_.add_fault(c.fault);
        Outcome o = load(Date{2024, 5, 31});
        ASSERT_TRUE(o.result) << o.kind << ": " << o.message;
        EXPECT_EQ(work_tables(), "");
        if (!c.kept) {
            EXPECT_EQ(run_status(o.result->ok, o.result->kept), RunStatus::ok);
            EXPECT_EQ(last_months(), "Acme Traders\t202405\nRavi\\'s Stores\t202405\n");
            continue;
        }
        EXPECT_EQ(run_status(o.result->ok, o.result->kept), RunStatus::partial);
        EXPECT_THAT(o.result->kept, ElementsAre(RAVI));
        ASSERT_FALSE(o.result->lines.empty());
        const std::string& line = o.result->lines.back();
        EXPECT_EQ(line.rfind(RAVI + ": NOT EXPORTED (" + c.message, 0), 0u) << line;
        EXPECT_THAT(line, ::testing::EndsWith("); kept its " + ravi_vouchers_ +
                                              " vouchers of the last successful run"));
        EXPECT_EQ(live(RAVI), ravi_before_) << "its rows, its salary lists included, as the last run left them";
        EXPECT_EQ(last_months(), "Acme Traders\t202405\nRavi\\'s Stores\t202404\n");
    }
}

}  // namespace
}  // namespace orvane
