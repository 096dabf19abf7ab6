// The swap at the end of a direct load, on a real ClickHouse engine (chDB behind the front):
// however it is interrupted (a failure at any one exchange, an answer lost after the
// exchange was done, failures that outlast every retry, the loader killed between two
// exchanges), no reader is left with some tables of one load and some of another once the
// run has ended and the next one has begun.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/front_database.h"
#include "support/memory_log.h"
#include "support/sink_rows.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::company_rows;

// One company: the swap is the same for any number.
const std::vector<std::string> COMPANIES = {"Acme Traders"};

// Every table a load swaps in, in the order of its exchanges.
std::vector<std::string> swapped_tables() {
    std::vector<std::string> out(TABLES.begin(), TABLES.end());
    out.insert(out.end(), DERIVED_TABLES.begin(), DERIVED_TABLES.end());
    out.emplace_back(LOAD_STATE);
    return out;
}

class Swap : public testing::FrontDatabase {
protected:
    void SetUp() override {
        FrontDatabase::SetUp();
        // Two loads whose every table differs: what each live table holds afterwards tells
        // which load it comes from.
        load(1);
        of_load_[1] = live();
        load(2);
        of_load_[2] = live();
        current_ = 2;
        for (const auto& t : swapped_tables()) ASSERT_NE(of_load_[1][t], of_load_[2][t]) << t;
    }

    // Rows in every table, the derived ones too: a salary ledger with a line of a voucher.
    static void write(ClickHouseSink& sink, int variant) {
        const std::string v = std::to_string(variant);
        for (const auto& company : COMPANIES) {
            auto rows = company_rows(company, variant);
            rows["ledgers"].push_back(testing::table_row("ledgers", company, {{"name", "Staff Salary v" + v}}));
            rows["voucher_ledger_entries"].push_back(testing::table_row(
                "voucher_ledger_entries", company, {{"voucher_guid", "salary-" + v}, {"ledger", "Staff Salary v" + v}}));
            rows["stock_item_monthly_closing"] = {testing::table_row(
                "stock_item_monthly_closing", company, {{"as_of", "2024-04-30"}, {"stock_item", "Widget v" + v}})};
            rows["voucher_cost_allocations"].push_back(
                testing::table_row("voucher_cost_allocations", company, {{"voucher_guid", "salary-" + v}}));
            sink.begin_company(company);
            for (const auto& [table, table_rows] : rows) sink.write(table, table_rows);
            sink.record(company, CompanyState{1, variant});
            sink.commit_company(company);
        }
    }

    // One load of every company's rows of `variant`, as the direct load runs it: a failed
    // run is aborted. Gives the failure's message, empty when it succeeded.
    std::string load(int variant) {
        ClickHouse ch = client();
        ClickHouseSink sink(ch, log_);
        try {
            sink.begin();
            write(sink, variant);
            sink.finish();
        } catch (const std::exception& e) {
            sink.abort(e.what());
            return e.what();
        }
        return "";
    }

    std::map<std::string, std::string> live() {
        std::map<std::string, std::string> out;
        for (const auto& t : swapped_tables()) out[t] = q("SELECT * FROM " + t + " ORDER BY ALL");
        return out;
    }
    // For each live table, the load whose rows it holds (0: neither), in the order of the
    // exchanges: "1 1 2 2 ..." is a mix.
    std::string loads_seen() {
        std::string out;
        auto now = live();
        for (const auto& t : swapped_tables()) {
            if (!out.empty()) out += ' ';
            out += now[t] == of_load_[1][t] ? "1" : now[t] == of_load_[2][t] ? "2" : "0";
        }
        return out;
    }
    static std::string all(int variant) {
        std::string out;
        for (std::size_t i = 0; i < swapped_tables().size(); ++i) out += (i ? " " : "") + std::to_string(variant);
        return out;
    }
    // The first `n` tables from `first`, the rest from `rest`.
    static std::string mix(std::size_t n, int first, int rest) {
        std::string out;
        for (std::size_t i = 0; i < swapped_tables().size(); ++i) {
            out += (i ? " " : "") + std::to_string(i < n ? first : rest);
        }
        return out;
    }
    std::vector<std::string> lines(LogLevel level) {
        std::vector<std::string> out;
        for (const auto& r : memory_.records()) {
            if (r.level == level) out.push_back(r.message);
        }
        return out;
    }
    std::string work_tables() {
        return q("SELECT name FROM system.tables WHERE database = 'tally' AND (endsWith(name, '_new') OR "
                 "endsWith(name, '_stage')) ORDER BY name");
    }

    std::map<int, std::map<std::string, std::string>> of_load_;
    int current_ = 0;  // the load the live tables hold
};

// A failure at any one exchange is retried (after 5 s, as an insert's first answered error)
// and the swap goes on to the end: the run succeeds with every table of the new load.
TEST_F(Swap, AFailureAtAnyExchangeIsRetriedAndTheSwapCompletes) {
    const std::size_t n = swapped_tables().size();
    for (std::size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("exchange " + std::to_string(k));
        const int target = 3 - current_;
        front_.set_faults({{"fail-nth", std::to_string(k) + ":EXCHANGE TABLES"}});
        const std::size_t slept = clock_.sleeps().size();
        EXPECT_EQ(load(target), "");
        EXPECT_EQ(loads_seen(), all(target));
        current_ = target;
        EXPECT_EQ(work_tables(), "");
        ASSERT_EQ(clock_.sleeps().size(), slept + 1);
        EXPECT_EQ(clock_.sleeps().back(), 5);
        EXPECT_THAT(lines(LogLevel::warning).back(),
                    HasSubstr("swapping in " + swapped_tables()[k - 1] + " failed (HTTP 500, Code 1001 STD_EXCEPTION)"));
    }
}

// An exchange that was done but whose answer never came back is not done again (which would
// swap that table back to the old load).
TEST_F(Swap, AnExchangeWhoseAnswerWasLostIsNotDoneTwice) {
    for (std::size_t k : {1u, 7u, 13u, 21u}) {
        SCOPED_TRACE("exchange " + std::to_string(k));
        const int target = 3 - current_;
        front_.set_faults({{"lose-text", std::to_string(k) + ":EXCHANGE TABLES"}});
        EXPECT_EQ(load(target), "");
        EXPECT_EQ(loads_seen(), all(target));
        current_ = target;
    }
}

// Failures that outlast the retries end the run with the tables swapped so far holding the
// new load; they stay there (the abort keeps the rest of the new load), and the next run
// swaps the rest in before it does anything else. Nothing is swapped back.
TEST_F(Swap, ASwapThatCannotFinishIsCompletedByTheNextRun) {
    const std::size_t n = swapped_tables().size();
    for (std::size_t k : {2u, 7u, 13u, 21u}) {
        SCOPED_TRACE("exchange " + std::to_string(k));
        const int old = current_, target = 3 - old;
        front_.set_faults({{"fail-text", std::to_string(k) + ":EXCHANGE TABLES"}});
        std::string message = load(target);
        front_.set_faults({});
        EXPECT_EQ(message, "swapping in " + swapped_tables()[k - 1] + " failed 3 times: HTTP 500, Code 1001 "
                           "STD_EXCEPTION; " + std::to_string(k - 1) + " of " + std::to_string(n) +
                           " tables hold the new data, the next run swaps in the others before anything else");
        EXPECT_EQ(loads_seen(), mix(k - 1, target, old));

        ClickHouse ch = client();
        ClickHouseSink next(ch, log_);
        next.begin();
        EXPECT_EQ(loads_seen(), all(target)) << "completed before the next run touched anything";
        EXPECT_THAT(lines(LogLevel::warning).back(),
                    HasSubstr("stopped half-way through its swap (" + std::to_string(k - 1) + " of " +
                              std::to_string(n) + " tables swapped in); swapping in the other " +
                              std::to_string(n - k + 1)));
        write(next, old);
        next.finish();
        EXPECT_EQ(loads_seen(), all(old));
        EXPECT_EQ(work_tables(), "");
        current_ = old;
    }
}

// A failure at the first exchange changes nothing: nothing was swapped in, so the run fails
// as any run before its swap does and the abort drops the work tables.
TEST_F(Swap, AFirstExchangeThatCannotBeDoneLeavesTheLiveTables) {
    front_.set_faults({{"fail-text", "1:EXCHANGE TABLES"}});
    EXPECT_EQ(load(1), "swapping in companies failed 3 times: HTTP 500, Code 1001 STD_EXCEPTION; nothing swapped in");
    front_.set_faults({});
    EXPECT_EQ(loads_seen(), all(2));
    EXPECT_EQ(work_tables(), "");
}

// The loader killed between two exchanges (held at the k-th by the front, then SIGKILL): the
// next run completes the killed run's swap first. Killed before its first exchange was done,
// nothing of it is live and nothing of it is swapped in later.
TEST_F(Swap, ALoaderKilledBetweenTwoExchanges) {
    for (std::size_t k : {1u, 2u, 7u, 13u, 21u}) {
        SCOPED_TRACE("exchange " + std::to_string(k));
        const int old = current_, target = 3 - old;
        front_.set_faults({{"stall-text", std::to_string(k) + ":EXCHANGE TABLES"}});
        const long stalled = front_.stat("stalled");
        testing::ChildProcess loader([&] { return load(target).empty() ? 0 : 3; });
        const bool reached = front_.wait_for_stat("stalled", stalled + 1, std::chrono::seconds(30));
        loader.kill_now();
        const int status = loader.wait();
        ASSERT_TRUE(reached) << "the loader never reached exchange " << k;
        EXPECT_EQ(status, -1) << "killed";
        front_.set_faults({});  // the held exchange is cancelled, never run
        EXPECT_EQ(loads_seen(), mix(k - 1, target, old));

        ClickHouse ch = client();
        ClickHouseSink next(ch, log_);
        next.begin();
        EXPECT_EQ(loads_seen(), all(k == 1 ? old : target));
        next.abort("");
        EXPECT_EQ(loads_seen(), all(k == 1 ? old : target));
        EXPECT_EQ(work_tables(), "");
        current_ = k == 1 ? old : target;
    }
}

}  // namespace
}  // namespace orvane
