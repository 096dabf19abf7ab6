// Incremental runs when the held rows cannot be trusted, and when a run is cut short.
//
// Held rows that cannot be trusted (a check of the merged rows fails, the books start moved,
// the rows were built by other row rules, the company row is gone, Tally refuses the day
// summary) make that company a full reload in the same run, with a line saying why; the result
// is then a full reload's and the next run is incremental again. A run cut short (Tally stalls
// or cuts the light list or the changed vouchers; ClickHouse fails or loses a statement that
// carries rows; the process killed in the middle of carrying) leaves the previous data as it
// was, and the next run gives what a full reload gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "orvane/extract/vouchers.h"
#include "orvane/run/export_run.h"
#include "orvane/tables/catalogue.h"
#include "support/child_process.h"
#include "support/incremental_fixture.h"
#include "support/memory_log.h"
#include "support/temp_folder.h"
#include "tally_sim/faults.h"
#include "tally_sim/simulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ACME;
using testing::dump_of;
using testing::RAVI;

const Date LAST{2024, 8, 31};
constexpr std::int64_t CHUNK_DAYS = 7;

// `path` with its lines that start with a company's prefix passed through `change`.
void change_lines(const fs::path& path, const std::string& company,
                  const std::function<std::string(const std::string&)>& change) {
    const std::string prefix = "{\"company\": \"" + company + "\"";
    std::string text = testing::read_file(path), out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) line = change(line);
        if (!line.empty()) out += line + "\n";
        start = end + 1;
    }
    testing::write_file(path, out);
}

// One held ledger line of Acme in April, a month no edit touches, a rupee off: the checks of
// the merged rows fail.
void spoil_a_ledger_line(const fs::path& dir) {
    bool done = false;
    change_lines(dir / "voucher_ledger_entries.jsonl", ACME, [&](const std::string& line) {
        static const std::regex AMOUNT("\"amount\": (-?)([0-9]+)");
        std::smatch m;
        if (done || line.find("\"date\": \"2024-04-") == std::string::npos || !std::regex_search(line, m, AMOUNT)) {
            return line;
        }
        done = true;
        const std::string more = std::to_string(std::stoll(m[2].str()) + 1);
        return m.prefix().str() + "\"amount\": " + m[1].str() + more + m.suffix().str();
    });
    ASSERT_TRUE(done);
}

std::string compact(Date d) { return d.iso().substr(0, 4) + d.iso().substr(5, 2) + d.iso().substr(8, 2); }

// Runs up to LAST.
class IncrementalRuns : public testing::IncrementalFixture {
protected:
    IncrementalRuns() : IncrementalFixture(DateTime{Date{2024, 9, 2}, 9, 0, 0}) {
        sim::Options o;
        o.seed = 41;
        o.vouchers_per_day = 3;
        o.ledgers = 32;
        o.stock_items = 5;
        start_tally(o, CHUNK_DAYS);
    }

    RunResult dump_run(TallyMode mode, const fs::path& dir, std::int64_t tally_timeout = 900) {
        return IncrementalFixture::dump_run(mode, dir, LAST, tally_timeout);
    }

    // The log lines since the last mark() that say a company is read in full.
    void mark() { mark_ = memory_.messages().size(); }
    std::vector<std::string> read_in_full_lines() {
        std::vector<std::string> out;
        const auto messages = memory_.messages();
        for (std::size_t i = mark_; i < messages.size(); ++i) {
            if (messages[i].find(": read in full: ") != std::string::npos) out.push_back(messages[i]);
        }
        return out;
    }

    // Edits of Acme between two runs, as a bookkeeper makes them late in the period: vouchers
    // altered, deleted and added, on days from August back that no earlier call used.
    void edit_late() {
        std::vector<Date> days;
        for (Date d = LAST; days.size() < 4 && d > Date{2024, 6, 1}; d = d.plus_days(-1)) {
            if (!used_days_.count(d) && sim_->books().find(ACME)->now()->vouchers_on(d).size() >= 2) days.push_back(d);
        }
        ASSERT_EQ(days.size(), 4u);
        used_days_.insert(days.begin(), days.end());
        sim_->edit(ACME, std::vector<std::string>{"alter:" + compact(days[0]) + ":1:110", "delete:" + compact(days[1]) + ":2",
                                                  "add:" + compact(days[2]), "alter:" + compact(days[3]) + ":2:95"});
    }

    // The 1-based number, among the Voucher requests an incremental run of `held` makes, of the
    // first whose fetch is `fetch`: the run is made on a copy, so that a fault can be aimed at
    // that request of the real run.
    int nth_voucher_request(const fs::path& held, const std::string& fetch) {
        testing::TempFolder scratch;
        fs::copy(held, scratch / "copy", fs::copy_options::recursive);
        const std::size_t before = sim_->requests().size();
        dump_run(TallyMode::incremental, scratch / "copy");
        const auto requests = sim_->requests();
        int n = 0;
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].object_type != "Voucher") continue;
            ++n;
            if (requests[i].fetch == fetch) return n;
        }
        ADD_FAILURE() << "the incremental run asked for no vouchers with the fetch " << fetch;
        return 0;
    }

    testing::TempFolder temp_;
    testing::MemoryLog memory_{log_};
    std::size_t mark_ = 0;
    std::set<Date> used_days_;
};

// Each sign of held rows that cannot be trusted, made in the dump of a full run: the company is
// read in full in the same run with a line saying why, the files equal a full reload's, the
// other company is still read incrementally, and the next run reads both incrementally again.
TEST_F(IncrementalRuns, HeldRowsThatCannotBeTrustedAreReadInFullWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;
        std::string reason;
        bool summary_refused = false;
    };
    const std::vector<Case> cases = {
        {"a check of the merged rows fails", spoil_a_ledger_line, "the checks of the merged rows failed"},
        {"the books start moved",
         [](const fs::path& dir) {
             change_lines(dir / "companies.jsonl", ACME, [](const std::string& line) {
                 return std::regex_replace(line, std::regex("\"books_from\": \"[^\"]*\""), "\"books_from\": \"2023-04-01\"");
             });
         },
         "its books begin on 2024-04-01 in Tally, on 2023-04-01 in the held rows"},
        {"the rows were built by other row rules",
         [](const fs::path& dir) {
             const fs::path state = dir / ".orvane-export-state.jsonl";
             std::string text = testing::read_file(state);
             // The record is a JSON object a line; Acme's gets the row rules 0.
             std::string out;
             std::size_t start = 0;
             while (start < text.size()) {
                 std::size_t end = text.find('\n', start);
                 std::string line = text.substr(start, end - start);
                 if (line.find("\"Acme Traders\"") != std::string::npos) {
                     line = std::regex_replace(line, std::regex("\"row_rules\": ?[0-9]+"), "\"row_rules\": 0");
                 }
                 out += line + "\n";
                 start = end + 1;
             }
             ASSERT_NE(out, text);
             testing::write_file(state, out);
         },
         "its held rows were built by row rules 0, this version builds"},
        {"the company row is gone",
         [](const fs::path& dir) { change_lines(dir / "companies.jsonl", ACME, [](const std::string&) { return ""; }); },
         "the destination holds no rows of it"},
        {"Tally refuses the day summary", [](const fs::path&) {}, "Tally did not answer the day summary", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder dir;
        const fs::path held = dir / "held", full = dir / "full";
        dump_run(TallyMode::full, held);
        edit_late();
        c.spoil(held);
        if (c.summary_refused) {
            // Acme's first Voucher request of the run is the day summary of its first month; a Tally
            // that does not take its TDL answers with a line error.
            sim_->add_fault(sim::parse_fault("line-error:Voucher:1:1:Could not find the collection"));
        }
        mark();
        RunResult r = dump_run(TallyMode::incremental, held);
        sim_->clear_faults();
        EXPECT_FALSE(incremental(r, ACME));
        EXPECT_TRUE(incremental(r, RAVI));
        ASSERT_EQ(read_in_full_lines().size(), 1u);
        EXPECT_THAT(read_in_full_lines().front(), HasSubstr(ACME + ": read in full: " + c.reason));
        EXPECT_TRUE(r.ok) << "the full reload's own checks pass";
        dump_run(TallyMode::full, full);
        EXPECT_EQ(dump_of(held), dump_of(full));

        edit_late();
        mark();
        RunResult next = dump_run(TallyMode::incremental, held);
        EXPECT_TRUE(incremental(next, ACME) && incremental(next, RAVI)) << "the full reload left held rows to trust";
        EXPECT_TRUE(read_in_full_lines().empty());
        dump_run(TallyMode::full, full);
        EXPECT_EQ(dump_of(held), dump_of(full));
    }
}

// Values whose texts did not read are told once, in a WARNING after the company, by the
// reading that stands: a bill date of the masters, an amount of a changed voucher in an
// incremental run. When the attempt counted an amount and then is given up for a reading in
// full (the held rows fail the checks), that reading's count stands: Tally sends it the amount
// well, and no WARNING is left of the attempt.
TEST_F(IncrementalRuns, ValuesThatDidNotReadAreToldByTheReadingThatStands) {
    const fs::path held = temp_ / "held";
    dump_run(TallyMode::full, held);
    auto unread_warnings = [&] {
        std::vector<std::string> out;
        const auto records = memory_.records();
        for (std::size_t i = mark_; i < records.size(); ++i) {
            if (records[i].level == LogLevel::warning && records[i].message.find("did not read") != std::string::npos) {
                out.push_back(records[i].message);
            }
        }
        return out;
    };
    const std::string one_number = ACME + ": 1 value did not read and was stored as 0 or 1970-01-01 (1 number, 0 dates): ";

    edit_late();
    sim_->add_fault(sim::parse_fault("value:Ledger:1:1:BILLDATE=20240231"));
    mark();
    RunResult r = dump_run(TallyMode::incremental, held);
    sim_->clear_faults();
    EXPECT_TRUE(incremental(r, ACME));
    EXPECT_THAT(unread_warnings(), ElementsAre(StartsWith(ACME + ": 1 value did not read and was stored as 0 or "
                                                          "1970-01-01 (0 numbers, 1 date): ledger_opening_bills.bill_date "
                                                          "'20240231' of ")));

    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "the held rows fail the checks" : "the held rows are sound");
        edit_late();
        const int changed = nth_voucher_request(held, std::string(extract::VOUCHER_FETCH));
        if (spoiled) spoil_a_ledger_line(held);
        sim_->add_fault(sim::parse_fault("value:Voucher:" + std::to_string(changed) + ":1:AMOUNT=1e309"));
        mark();
        r = dump_run(TallyMode::incremental, held);
        sim_->clear_faults();
        EXPECT_EQ(incremental(r, ACME), !spoiled);
        if (spoiled) {
            ASSERT_EQ(read_in_full_lines().size(), 1u);
            EXPECT_THAT(read_in_full_lines().front(), HasSubstr(ACME + ": read in full: the checks of the merged rows failed"));
            EXPECT_THAT(unread_warnings(), IsEmpty());
        } else {
            EXPECT_THAT(unread_warnings(), ElementsAre(AllOf(StartsWith(one_number), HasSubstr(".amount '1e309' of voucher '"))));
        }
    }
}

// Tally stalls or cuts its answer at the light list or at the changed vouchers of Acme: Acme
// keeps its files of the last run (the run is partial, Ravi is read as always), and the next
// run, with Tally well again, gives a full reload's files.
TEST_F(IncrementalRuns, ATallyAnswerCutShortKeepsTheCompanysFilesAndTheNextRunSucceeds) {
    const fs::path held = temp_ / "held", full = temp_ / "full";
    dump_run(TallyMode::full, held);
    edit_late();
    const auto before = dump_of(held);
    const int light = nth_voucher_request(held, "GUID, AlterID, Date");
    const int changed = nth_voucher_request(held, std::string(extract::VOUCHER_FETCH));
    ASSERT_GT(light, 1) << "the day summaries come first";
    ASSERT_GT(changed, light);
    struct Case {
        const char* name;
        std::string fault;
    };
    const Case cases[] = {
        // A stall outlasts the three attempts of the request (a cut answer is not asked again).
        {"the light list stalls", "stall:Voucher:" + std::to_string(light) + ":3:4000"},
        {"the light list is cut", "cut:Voucher:" + std::to_string(light) + ":1:300"},
        {"the changed vouchers stall", "stall:Voucher:" + std::to_string(changed) + ":3:4000"},
        {"the changed vouchers are cut", "cut:Voucher:" + std::to_string(changed) + ":1:2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->add_fault(sim::parse_fault(c.fault));
        RunResult r = dump_run(TallyMode::incremental, held, 1);
        sim_->clear_faults();
        EXPECT_EQ(r.kept, std::vector<std::string>{ACME});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(incremental(r, RAVI));
        EXPECT_EQ(dump_of(held), before) << "Acme's lines are those of the last run, Ravi's unchanged";
    }
    RunResult next = dump_run(TallyMode::incremental, held);
    EXPECT_TRUE(next.ok);
    EXPECT_TRUE(incremental(next, ACME) && incremental(next, RAVI));
    dump_run(TallyMode::full, full);
    EXPECT_EQ(dump_of(held), dump_of(full));
}

class IncrementalLoads : public IncrementalRuns {
protected:
    IncrementalLoads() {
        start_clickhouse();
        front_->query("CREATE DATABASE live");
        front_->query("CREATE DATABASE full");
    }

    RunResult load(TallyMode mode, const std::string& database) { return IncrementalFixture::load(mode, database, LAST); }

    // Everything a reader sees, the run's own time included.
    std::string exact(const std::string& database) {
        std::string out;
        for (auto t : TABLES) out += front_->query("SELECT * FROM " + std::string(t) + " ORDER BY ALL", database);
        for (auto t : DERIVED_TABLES) out += front_->query("SELECT * FROM " + std::string(t) + " ORDER BY ALL", database);
        return out;
    }
    void expect_next_run_equals_a_full_reload() {
        RunResult next = load(TallyMode::incremental, "live");
        EXPECT_TRUE(next.ok);
        EXPECT_TRUE(incremental(next, ACME) && incremental(next, RAVI));
        load(TallyMode::full, "full");
        EXPECT_EQ(table_sets("live"), table_sets("full"));
    }
};

// The statements that carry the unchanged rows inside ClickHouse.
const std::string CARRY = "NOT IN (SELECT guid FROM replaced_vouchers_stage)";

// ClickHouse fails a statement that carries rows, or runs it and loses the connection: the run
// fails, the live tables are those of the last run, and the next run loads.
TEST_F(IncrementalLoads, AFailedOrLostCarryLeavesTheLiveTablesAndTheNextRunLoads) {
    load(TallyMode::full, "live");
    edit_late();
    const std::string before = exact("live");
    const std::pair<std::string, std::string> faults[] = {
        {"fail-text", "1:" + CARRY}, {"lose-text", "3:" + CARRY}, {"fail-nth", "8:" + CARRY}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.first + " " + fault.second);
        front_->set_faults({fault});
        EXPECT_ANY_THROW(load(TallyMode::incremental, "live"));
        front_->set_faults({});
        EXPECT_EQ(exact("live"), before);
    }
    expect_next_run_equals_a_full_reload();
}

// orvane-export killed while ClickHouse carries Acme's rows (the front holds the statement):
// the live tables are those of the last run, and the next run loads.
TEST_F(IncrementalLoads, AProcessKilledWhileCarryingLeavesTheLiveTablesAndTheNextRunLoads) {
    load(TallyMode::full, "live");
    edit_late();
    const std::string before = exact("live");
    const fs::path env = temp_ / "settings.env";
    testing::write_file(env, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=" + ACME + "; " + RAVI +
                                 "\nTALLY_CHUNK_DAYS=" + std::to_string(CHUNK_DAYS) + "\nTALLY_MODE=incremental" +
                                 "\nCLICKHOUSE_URL=" + front_->url() + "\nCLICKHOUSE_USER=default\nCLICKHOUSE_PASSWORD=" +
                                 front_->options().password + "\nCLICKHOUSE_DATABASE=live\n");
    front_->set_faults({{"stall-text", "2:" + CARRY}});
    {
        const fs::path program = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-export";
        testing::ChildProcess child({program.string(), "--env", env.string(), "--to", LAST.iso()}, temp_ / "out",
                                    temp_ / "err");
        const bool reached = front_->wait_for_stat("stalled", 1, std::chrono::seconds(60));
        child.kill_now();
        EXPECT_EQ(child.wait(), -1);
        ASSERT_TRUE(reached) << "the run never carried rows: " << testing::read_file(temp_ / "err");
    }
    front_->set_faults({});  // the held statement is cancelled, never run
    EXPECT_EQ(exact("live"), before);
    expect_next_run_equals_a_full_reload();
}

}  // namespace
}  // namespace orvane
