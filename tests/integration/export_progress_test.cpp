// orvane-export's progress line and its counts, driven by the run's calls and events the way
// a run makes them, with a fake clock for the time estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "orvane/run/dry_run_sink.h"
#include "orvane/tally/help.h"
#include "orvane/tally/periods.h"
#include "progress.h"
#include "report.h"
#include "support/fake_clock.h"

namespace orvane::cli {
namespace {

using testing::FakeClock;

// A terminal into a temporary file, and the progress line it shows last.
class Screen {
public:
    Screen() : file_(std::tmpfile()), terminal_(file_, true) {}
    ~Screen() { std::fclose(file_); }
    Terminal& terminal() { return terminal_; }
    std::string all() const {
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return text;
    }
    // What stands after the last erase: the line the person sees.
    std::string shown() const {
        std::string text = all();
        auto at = text.rfind("\r\x1b[K");
        return at == std::string::npos ? text : text.substr(at + 4);
    }

private:
    std::FILE* file_;
    Terminal terminal_;
};

Rows some(std::size_t n) { return Rows(n); }

std::size_t table_index(std::string_view name) {
    return static_cast<std::size_t>(std::find(TABLES.begin(), TABLES.end(), name) - TABLES.begin());
}

TEST(ExportProgress, MonthPositionVouchersSoFarTimeLeftAndTallyWaits) {
    FakeClock clock;
    DryRunSink inner;
    Screen screen;
    ProgressSink sink(inner, screen.terminal(), clock);
    const Date first{2024, 4, 1}, last{2025, 3, 31};

    sink.begin();
    sink.run_event(RunStarted{{"Acme Traders", "Ravi's Stores"}, std::nullopt, last});
    sink.begin_company("Acme Traders");
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: masters");
    sink.run_event(CompanyPeriod{"Acme Traders", first, first, last, tally::month_periods(first, last)});
    sink.write("vouchers", some(1200));
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: month 1 of 12 (2024-04), 1,200 vouchers so far");

    // A month took a minute: the eleven left take eleven more.
    clock.advance(60);
    MonthRead april;
    april.company = "Acme Traders";
    april.index = 1;
    april.count = 12;
    april.vouchers = 1200;
    april.bytes = 5'000'000;
    sink.run_event(april);
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: month 2 of 12 (2024-05), 1,200 vouchers so far, about 11 min left");
    clock.advance(60);
    sink.write("vouchers", some(800));
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: month 2 of 12 (2024-05), 2,000 vouchers so far, about 10 min left");

    // While Tally is tried again the line says so, until rows move again.
    sink.run_event(TallyRetrying{"Acme Traders", "http://localhost:9000", 2, 3, 10, "connection refused: ..."});
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: Tally did not answer, trying again in 10 s (attempt 2 of 3)");
    sink.write("vouchers", some(5));
    EXPECT_EQ(screen.shown(), "[1/2] Acme Traders: month 2 of 12 (2024-05), 2,005 vouchers so far, about 10 min left");

    // Log lines stand above the progress line, which is drawn again below them.
    screen.terminal().line("2024-04-01 09:05:07 INFO a line");
    EXPECT_EQ(screen.shown(), "2024-04-01 09:05:07 INFO a line\n[1/2] Acme Traders: month 2 of 12 (2024-05), 2,005 "
                              "vouchers so far, about 10 min left");
    sink.finish();
    EXPECT_EQ(screen.shown(), "") << "the end of the run removes the progress line";
    EXPECT_EQ(sink.tally_bytes(), 5'000'000);
}

TEST(ExportProgress, CountsTheRowsOfCommittedCompaniesOnly) {
    FakeClock clock;
    DryRunSink inner;
    Screen screen;
    ProgressSink sink(inner, screen.terminal(), clock);
    sink.begin();
    sink.begin_company("Acme Traders");
    sink.write("vouchers", some(7));
    sink.write("ledgers", some(3));
    sink.commit_company("Acme Traders");
    sink.begin_company("Ravi's Stores");
    sink.write("vouchers", some(100));
    sink.run_event(CompanyKept{"Ravi's Stores", "TallyError: ...", "http://localhost:9000"});
    sink.keep_company("Ravi's Stores");
    sink.finish();
    EXPECT_EQ(sink.rows()[table_index("vouchers")], 7);
    EXPECT_EQ(sink.rows()[table_index("ledgers")], 3);
    EXPECT_EQ(inner.count("vouchers"), 107) << "the real sink got every row";
    EXPECT_EQ(sink.unreachable(), std::vector<std::string>{"http://localhost:9000"});
    EXPECT_TRUE(sink.finished());
}

// An incremental reading's carried rows count as the company's, and an attempt given up for
// a reading in full counts only what that reading writes (its masters again among it).
TEST(ExportProgress, CarriedRowsCountAndAGivenUpAttemptDoesNot) {
    FakeClock clock;
    DryRunSink inner;
    Screen screen;
    ProgressSink sink(inner, screen.terminal(), clock);
    sink.begin();
    sink.begin_company("Acme Traders");
    sink.write("ledgers", some(3));
    sink.write("vouchers", some(2));
    sink.run_event(RowsCarried{"Acme Traders", {{"vouchers", 40}, {"stock_item_monthly_closing", 16}}});
    sink.commit_company("Acme Traders");
    sink.begin_company("Ravi's Stores");
    sink.write("ledgers", some(5));
    sink.run_event(RowsCarried{"Ravi's Stores", {{"vouchers", 30}}});
    sink.write("vouchers", some(1));
    sink.run_event(CompanyRowsDropped{"Ravi's Stores"});
    sink.write("ledgers", some(5));
    sink.write("vouchers", some(33));
    sink.commit_company("Ravi's Stores");
    sink.finish();
    EXPECT_EQ(sink.rows()[table_index("ledgers")], 3 + 5);
    EXPECT_EQ(sink.rows()[table_index("vouchers")], 2 + 40 + 33);
    EXPECT_EQ(sink.rows()[table_index("stock_item_monthly_closing")], 16);
}

// The hint for a Tally that did not answer: the app's steps, the last one about the address.
TEST(ExportProgress, TheHintForATallyThatDoesNotAnswer) {
    EXPECT_EQ(unreachable_hint("http://192.168.1.20:9100"),
              "Tally is not answering on port 9100. Check that:\n"
              "  1. Tally is open, with your companies loaded.\n"
              "  2. In Tally: Help (F1) > Settings > Connectivity > Client/Server configuration:\n"
              "     'TallyPrime acts as' = Both (or Server), Port = 9100. Restart Tally after changing it.\n"
              "  3. The address http://192.168.1.20:9100 (TALLY_URL, or the address after \" @ \" in TALLY_COMPANY) is "
              "the PC where Tally runs, and the port Tally listens on.");
    EXPECT_EQ(tally::port_of("http://localhost:9000/"), 9000);
    EXPECT_EQ(tally::port_of("http://[::1]:9001"), 9001);
    EXPECT_EQ(tally::port_of("https://tally.example.net"), 443);
    EXPECT_EQ(tally::port_of("http://tally"), 80);
}

TEST(ExportProgress, DurationsForAPerson) {
    EXPECT_EQ(duration_estimate(59), "under a minute");
    EXPECT_EQ(duration_estimate(60 * 11 + 20), "about 11 min");
    EXPECT_EQ(duration_estimate(3600 * 2 + 60 * 10), "about 2 h 10 min");
    EXPECT_EQ(with_thousands(1234567), "1,234,567");
    EXPECT_EQ(with_thousands(999), "999");
    EXPECT_EQ(with_thousands(1000), "1,000");
    EXPECT_EQ(with_thousands(0), "0");
    EXPECT_EQ(with_thousands(-1234), "-1,234");
    EXPECT_EQ(with_thousands(-123456), "-123,456");
}

}  // namespace
}  // namespace orvane::cli
