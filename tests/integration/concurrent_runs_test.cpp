// Two runs at once into one destination: one dump folder, one ClickHouse database. One run
// holds the destination from its begin to its end; the other fails at its begin, before it
// touches anything, with a message that names the holder. A holder that died without giving
// the destination up is recognised and its lock taken over. Run here as real processes of
// orvane-export, many times over, and as sinks in one process where the points of the
// race need to be chosen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/process.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"
#include "support/ch_front.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/front_database.h"
#include "support/memory_log.h"
#include "support/sink_rows.h"
#include "support/temp_folder.h"
#include "tally_sim/simulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChildProcess;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const fs::path PROGRAM = fs::path(ORVANE_BINARY_DIR) / "bin" / "orvane-export";

// ---------------------------------------------------------------------------
// Real processes

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options o;
        o.seed = 9;
        o.companies = 1;
        o.company_names = {"Acme Traders"};
        o.vouchers_per_day = 4;
        o.ledgers = 12;
        o.stock_items = 3;
        sim_ = std::make_unique<sim::Simulator>(o);
        sim_->start();
        name_ = "concurrent-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        env_ = temp_ / (name_ + ".env");
        log_ = fs::path(ORVANE_BINARY_DIR) / "logs" / (name_ + ".log");
    }
    void TearDown() override { fs::remove(log_); }

    struct Outcome {
        int status;
        std::string err;
    };
    // The last dates of the two runs: their data differ, so what is on disk tells which won.
    static constexpr const char* FIRST_TO = "2024-05-31";
    static constexpr const char* SECOND_TO = "2024-04-30";
    static std::vector<std::string> command(const fs::path& env, const char* to, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {PROGRAM.string(), "--env", env.string(), "--to", to};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // One run alone, which loads.
    void run_alone(const char* to, const std::vector<std::string>& args) {
        ChildProcess run(command(env_, to, args), temp_ / "0.out", temp_ / "0.err");
        EXPECT_EQ(run.wait(), 0) << read_file(temp_ / "0.err");
    }
    // Both runs, the second started `delay_ms` after the first.
    std::pair<Outcome, Outcome> two_runs(const std::vector<std::string>& args, int delay_ms) {
        ChildProcess first(command(env_, FIRST_TO, args), temp_ / "1.out", temp_ / "1.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ChildProcess second(command(env_, SECOND_TO, args), temp_ / "2.out", temp_ / "2.err");
        Outcome a{first.wait(), ""}, b{second.wait(), ""};
        a.err = read_file(temp_ / "1.err");
        b.err = read_file(temp_ / "2.err");
        return {a, b};
    }
    // Each run either loaded or failed at once for the other one; at least one loaded, and
    // what the destination holds (`now`) is what a run that loaded left (`of_first`,
    // `of_second`). Gives the number of runs refused.
    template <class State>
    int expect_one_loads_or_both(const std::pair<Outcome, Outcome>& runs, const std::string& refusal, const State& now,
                                 const State& of_first, const State& of_second) {
        if (runs.first.status == 0 && runs.second.status != 0) {
            EXPECT_EQ(now, of_first) << "the run that loaded is what is there";
        } else if (runs.second.status == 0 && runs.first.status != 0) {
            EXPECT_EQ(now, of_second) << "the run that loaded is what is there";
        } else if (runs.first.status == 0 && runs.second.status == 0) {
            EXPECT_TRUE(now == of_first || now == of_second);
        }
        int loaded = 0;
        for (const Outcome* o : {&runs.first, &runs.second}) {
            if (o->status == 0) {
                ++loaded;
                EXPECT_EQ(o->err, "");
            } else {
                EXPECT_EQ(o->status, 1) << o->err;
                EXPECT_THAT(o->err, StartsWith("orvane-export: " + refusal)) << "the run that lost says why";
            }
        }
        EXPECT_GE(loaded, 1) << runs.first.err << runs.second.err;
        return 2 - loaded;
    }

    std::unique_ptr<sim::Simulator> sim_;
    TempFolder temp_;
    std::string name_;
    fs::path env_, log_;
};

// The lines of each dump file: the files of one whole run, whichever won.
std::map<std::string, std::size_t> line_counts(const fs::path& dir) {
    std::map<std::string, std::size_t> out;
    for (auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == ".orvane-export.lock") continue;
        std::string text = read_file(entry.path());
        out[entry.path().filename().string()] = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return out;
}

TEST_F(TwoProcesses, IntoOneDumpFolderOneWritesAndTheOtherFailsAtOnce) {
    write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=Acme Traders\n");
    const fs::path dump = temp_ / "dump";
    auto alone = [&](const char* to) {
        run_alone(to, {"--dump", dump.string()});
        return line_counts(dump);
    };
    const auto of_second = alone(SECOND_TO), of_first = alone(FIRST_TO);
    ASSERT_EQ(of_first.size(), TABLES.size() + 1) << "the 19 files and the record beside them, no new set left";
    ASSERT_NE(of_first, of_second);

    // Every chunk of vouchers takes Tally 40 ms before it answers, so a run lasts longer than
    // the gap between the two starts; the second starts while the first reads Tally, or
    // writes, or renames its files.
    sim::Fault slow;
    slow.kind = sim::FaultKind::stall;
    slow.object_type = "Voucher";
    slow.times = 0;
    slow.millis = 40;
    sim_->add_fault(slow);
    std::mt19937 random(7);
    int refused = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto runs = two_runs({"--dump", dump.string()}, static_cast<int>(random() % 150));
        refused += expect_one_loads_or_both(runs, "another run is writing into " + dump.string() + " since ",
                                            line_counts(dump), of_first, of_second);
    }
    EXPECT_GE(refused, 6) << "the runs overlapped";
}

TEST_F(TwoProcesses, IntoOneDatabaseOneLoadsAndTheOtherFailsAtOnce) {
    testing::ChFront front;
    front.query("CREATE DATABASE books");
    write_file(env_, "TALLY_URL=" + sim_->url() + "\nTALLY_COMPANY=Acme Traders\nCLICKHOUSE_URL=" + front.url() +
                         "\nCLICKHOUSE_USER=default\nCLICKHOUSE_PASSWORD=" + front.options().password +
                         "\nCLICKHOUSE_DATABASE=books\n");
    auto counts = [&] {
        std::string out;
        for (auto t : TABLES) out += front.query("SELECT count() FROM " + std::string(t), "books");
        return out + front.query("SELECT name FROM system.tables WHERE database = 'books' AND (endsWith(name, '_new') OR "
                                 "endsWith(name, '_stage') OR startsWith(name, 'orvane_lock')) ORDER BY name");
    };
    auto alone = [&](const char* to) {
        run_alone(to, {});
        return counts();
    };
    // The counts of the tables of each run, and neither work tables nor a lock left.
    const std::string of_second = alone(SECOND_TO), of_first = alone(FIRST_TO);
    ASSERT_NE(of_first, of_second);

    std::mt19937 random(11);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto runs = two_runs({}, static_cast<int>(random() % 1500));
        EXPECT_EQ(expect_one_loads_or_both(runs, "another run is loading into books since ", counts(), of_first, of_second),
                  1)
            << "they overlapped";
    }
}

// ---------------------------------------------------------------------------
// Sinks in one process, where the points of the race are chosen

class DatabaseLock : public testing::FrontDatabase {
protected:
    void SetUp() override {
        FrontDatabase::SetUp();
        clock_.set_now(DateTime{Date{2024, 6, 2}, 9, 15, 0});
    }

    static void write(ClickHouseSink& sink, int variant) {
        sink.begin_company("Acme Traders");
        for (const auto& [table, rows] : testing::company_rows("Acme Traders", variant)) sink.write(table, rows);
        sink.commit_company("Acme Traders");
    }
    std::string tables() { return q("SELECT name FROM system.tables WHERE database = 'tally' ORDER BY name"); }
    // A lock table as a run of another process leaves it.
    void leave_lock(int n, const std::string& host, std::int64_t process, const std::string& start, std::int64_t beat) {
        std::string holder = "{\"run\": \"r\", \"host\": \"" + host + "\", \"process\": " + std::to_string(process) +
                             ", \"start\": \"" + start + "\", \"since\": \"2024-06-01 22:00:00\", \"beat\": " +
                             std::to_string(beat) + "}";
        q("CREATE TABLE orvane_lock_" + std::to_string(n) + " (holder String) ENGINE = Memory COMMENT " +
          clickhouse::quote(holder));
    }
    std::int64_t server_now() { return std::stoll(q("SELECT toUnixTimestamp(now())")); }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : memory_.records())
            if (r.level == LogLevel::warning) out.push_back(r.message);
        return out;
    }
};

// The second run's begin fails before it touches any table, and its abort changes nothing;
// the first run is not disturbed and loads. (Before the lock the second begin dropped and
// made anew the first run's work tables, and the first failed at its next statement.)
TEST_F(DatabaseLock, ASecondRunFailsAtBeginAndTouchesNothing) {
    ClickHouse ch1 = client(), ch2 = client();
    ClickHouseSink first(ch1, log_), second(ch2, log_);
    first.begin();
    write(first, 1);
    const std::string during = tables();
    const std::string staged = q("SELECT count() FROM groups_new");
    try {
        second.begin();
        ADD_FAILURE() << "the second run began";
    } catch (const SyncError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "another run is loading into tally since 2024-06-02 09:15:00 from " + platform::host_name());
    }
    second.abort("");
    EXPECT_EQ(tables(), during);
    EXPECT_EQ(q("SELECT count() FROM groups_new"), staged);
    first.finish();
    EXPECT_EQ(q("SELECT count() FROM groups"), staged);
    EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'tally' AND startsWith(name, 'orvane_lock')"), "0\n");
    // Free again.
    ClickHouseSink third(ch2, log_);
    third.begin();
    third.abort("");
}

// A lock whose holder is gone is taken over, with a warning: a process of this computer that
// has ended, a run of this very process that could not give it up, a run of another computer
// silent for longer than the expiry. A run of another computer that spoke lately holds it.
TEST_F(DatabaseLock, ALockOfARunThatIsGoneIsTakenOver) {
    const platform::ProcessIdentity me = platform::this_process();
    const std::string host = platform::host_name();
    struct Case {
        const char* name;
        std::string host;
        std::int64_t process;
        std::string start;
        std::int64_t silent;  // seconds since its last sign of life
        bool taken;
    } cases[] = {
        {"a process of this computer that has ended (its id went to another)", host, me.id, me.start + "0", 0, true},
        {"a run of this process that could not give it up", host, me.id, me.start, 0, true},
        {"another computer, silent too long", "elsewhere", 4242, "x", clickhouse::LOCK_EXPIRY + 60, true},
        {"another computer, alive", "elsewhere", 4242, "x", 600, false},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leave_lock(n, c.host, c.process, c.start, server_now() - c.silent);
        ClickHouse ch = client();
        ClickHouseSink sink(ch, log_);
        if (c.taken) {
            sink.begin();
            EXPECT_THAT(warnings().back(), StartsWith("taking over the lock on tally of a run that ended without giving "
                                                      "it up (since 2024-06-01 22:00:00 from " + c.host));
            write(sink, n);
            sink.finish();
            EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'tally' AND startsWith(name, "
                        "'orvane_lock')"),
                      "0\n");
        } else {
            try {
                sink.begin();
                ADD_FAILURE() << "taken";
            } catch (const SyncError& e) {
                EXPECT_EQ(std::string(e.what()), "another run is loading into tally since 2024-06-01 22:00:00 from elsewhere");
            }
            sink.abort("");
            q("DROP TABLE orvane_lock_" + std::to_string(n));
        }
        ++n;
    }
}

// A run of this computer whose process still runs holds its lock, however long it has been
// silent; once its process has ended (killed), the lock is taken over.
TEST_F(DatabaseLock, ALockOfALiveProcessHoldsUntilItEnds) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The holder tells its identity as it sees it, then waits to be killed.
    ChildProcess holder([&] {
        platform::ProcessIdentity self = platform::this_process();
        std::string said = std::to_string(self.id) + " " + self.start + "\n";
        (void)!::write(pipe_fds[1], said.data(), said.size());
        pause();
        return 0;
    });
    char buffer[256] = {};
    ASSERT_GT(::read(pipe_fds[0], buffer, sizeof buffer - 1), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::string said(buffer);
    platform::ProcessIdentity identity{std::stoll(said), said.substr(said.find(' ') + 1, said.find('\n') - said.find(' ') - 1)};
    ASSERT_EQ(platform::process_running(identity), true);

    leave_lock(1, platform::host_name(), identity.id, identity.start, server_now() - 3 * clickhouse::LOCK_EXPIRY);
    ClickHouse ch = client();
    {
        ClickHouseSink sink(ch, log_);
        EXPECT_THROW(sink.begin(), SyncError);
        sink.abort("");
    }
    holder.kill_now();
    holder.wait();
    EXPECT_EQ(platform::process_running(identity), false);
    ClickHouseSink sink(ch, log_);
    sink.begin();
    sink.abort("");
    EXPECT_EQ(q("SELECT count() FROM system.tables WHERE database = 'tally' AND startsWith(name, 'orvane_lock')"), "0\n");
}

// A run whose lock another run took over (judging it dead) stops before its swap, and its
// abort leaves the tables, which are the other run's now, alone.
TEST_F(DatabaseLock, ARunWhoseLockWasTakenOverStopsAndTouchesNothing) {
    ClickHouse ch = client();
    ClickHouseSink sink(ch, log_);
    sink.begin();
    write(sink, 1);
    // What another run does when it takes over: a newer lock, the old one dropped.
    leave_lock(2, "elsewhere", 1, "x", server_now());
    q("DROP TABLE orvane_lock_1");
    const std::string before = tables();
    try {
        sink.finish();
        ADD_FAILURE() << "finished";
    } catch (const SyncError& e) {
        EXPECT_THAT(e.what(), HasSubstr("another run has taken over the lock on tally"));
    }
    sink.abort("");
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(q("SELECT count() FROM companies"), "0\n") << "nothing swapped in";
}

}  // namespace
}  // namespace orvane
