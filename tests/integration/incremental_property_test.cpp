// The proof of the incremental mode: over many seeds, books and then a sequence of random
// edits as a bookkeeper makes them (amounts and ledgers altered, dates moved across chunk and
// month borders, vouchers deleted, added, cancelled or made optional, masters and stock
// openings altered), and after each step an incremental run and a full reload of the same
// books into two destinations: the dump files must be equal byte for byte (but for the run's
// own time in companies.jsonl), the live ClickHouse tables equal as sets of rows, and the
// check reports equal line for line. Every company must have been read incrementally, except
// one whose ledger was renamed (the held vouchers name it by its old name).
//
// ORVANE_PROPERTY_SEEDS and ORVANE_PROPERTY_STEPS make the run longer (CI keeps the defaults).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "orvane/run/export_run.h"
#include "orvane/tables/catalogue.h"
#include "support/incremental_fixture.h"
#include "support/temp_folder.h"
#include "tally_sim/edits.h"
#include "tally_sim/random.h"
#include "tally_sim/simulator.h"

namespace orvane {
namespace {

using testing::ACME;
using testing::dump_of;
using testing::RAVI;

int from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::max(1, std::atoi(v));
}

// The first line where two texts differ, for a message that shows the fault.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) {
            auto end_a = a.find('\n', i), end_b = b.find('\n', i);
            return "line " + std::to_string(line) + ":\n  incremental: " + a.substr(start, end_a - start) +
                   "\n  full:        " + b.substr(start, end_b - start);
        }
        if (a[i] == '\n') ++line, start = i + 1;
    }
    return "one ends at line " + std::to_string(line) + " (" + std::to_string(a.size()) + " against " +
           std::to_string(b.size()) + " bytes)";
}

struct Books {
    sim::Options options;
    std::int64_t chunk_days = 7;
};

// Books drawn from the seed: a few vouchers a day in each company, with stock or without,
// and a chunk size of a day, a few days, a week or more.
Books books_of(std::uint64_t seed) {
    sim::Rng rng(sim::mix(seed, 0x9a0f));
    Books b;
    b.options.seed = seed;
    b.options.vouchers_per_day = rng.irange(2, 5);
    b.options.ledgers = 32;
    b.options.stock_items = rng.chance(250) ? 0 : rng.irange(3, 8);
    static const std::int64_t CHUNKS[] = {1, 3, 7, 10};
    b.chunk_days = CHUNKS[rng.next() % 4];
    return b;
}

// One step of edits of one company, and whether they renamed a ledger.
struct Step {
    std::string company;
    std::vector<sim::Edit> edits;
    bool renames = false;
};

Step step_of(sim::Simulator& sim, sim::Rng& rng, Date last) {
    Step s;
    s.company = rng.chance(500) ? ACME : RAVI;
    const sim::Company* c = sim.books().find(s.company);
    Date from = rng.chance(300) ? c->books_from() : last.plus_days(-rng.range(10, 90));
    s.edits = sim::random_edits(*c->now(), rng.next(), rng.irange(1, 10), std::max(from, c->books_from()), last.plus_days(20));
    for (const auto& e : s.edits) s.renames = s.renames || e.kind == sim::EditKind::rename_ledger;
    return s;
}

class IncrementalProperty : public testing::IncrementalFixture {
protected:
    IncrementalProperty() : IncrementalFixture(DateTime{Date{2025, 4, 2}, 9, 0, 0}) {}

    // Step `step` of a sequence: nothing at step 0; after it, edits of one company made in
    // Tally and the period's last date moved on by up to `most_days`, never past `latest`.
    Step take_step(int step, sim::Rng& rng, Date& last, int most_days, Date latest) {
        Step s;
        if (step == 0) return s;
        s = step_of(*sim_, rng, last);
        sim_->edit(s.company, s.edits);
        last = std::min(last.plus_days(rng.range(0, most_days)), latest);
        return s;
    }

    void expect_same_reports(const RunResult& incremental, const RunResult& full) {
        EXPECT_EQ(incremental.lines, full.lines);
        EXPECT_EQ(incremental.ok, full.ok);
        EXPECT_TRUE(full.ok) << "the books stay consistent through the edits";
    }

    void expect_incremental(const RunResult& r, const Step& step) {
        for (const std::string& company : {ACME, RAVI}) {
            bool renamed = step.renames && step.company == company;
            EXPECT_EQ(incremental(r, company), !renamed) << company << (renamed ? " had a ledger renamed" : " was read in full");
        }
    }
};

TEST_F(IncrementalProperty, DumpsEqualAFullReloadAfterEveryStep) {
    const int seeds = from_env("ORVANE_PROPERTY_SEEDS", 12), steps = from_env("ORVANE_PROPERTY_STEPS", 5);
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Books b = books_of(static_cast<std::uint64_t>(seed));
        start_tally(b.options, b.chunk_days);
        testing::TempFolder dir;
        sim::Rng rng(sim::mix(static_cast<std::uint64_t>(seed), 0x57e9));
        Date last{2024, 8, 31};
        for (int step = 0; step <= steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + ", to " + last.iso());
            const Step s = take_step(step, rng, last, 45, Date{2025, 3, 31});
            RunResult inc = dump_run(TallyMode::incremental, dir / "incremental", last);
            RunResult full = dump_run(TallyMode::full, dir / "full", last);
            expect_same_reports(inc, full);
            if (step > 0) expect_incremental(inc, s);
            auto a = dump_of(dir / "incremental"), f = dump_of(dir / "full");
            for (auto name : TABLES) {
                const std::string t(name);
                EXPECT_TRUE(a[t] == f[t]) << t << ".jsonl differs at " << first_difference(a[t], f[t]);
            }
            if (::testing::Test::HasFailure()) return;  // the first failing step shows the fault
        }
    }
}

TEST_F(IncrementalProperty, ClickHouseTablesEqualAFullReloadAfterEveryStep) {
    start_clickhouse();
    const int seeds = from_env("ORVANE_PROPERTY_SEEDS", 2), steps = from_env("ORVANE_PROPERTY_STEPS", 3);
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Chunks of a week or more and shorter books: every chunk is an insert per table on the
        // database side, the slow part of a load.
        Books b = books_of(static_cast<std::uint64_t>(100 + seed));
        b.chunk_days = std::max<std::int64_t>(b.chunk_days, 7);
        start_tally(b.options, b.chunk_days);
        const std::string inc_db = "inc" + std::to_string(seed), full_db = "full" + std::to_string(seed);
        front_->query("CREATE DATABASE " + inc_db);
        front_->query("CREATE DATABASE " + full_db);
        sim::Rng rng(sim::mix(static_cast<std::uint64_t>(seed), 0xc11c));
        Date last{2024, 6, 30};
        for (int step = 0; step <= steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + ", to " + last.iso());
            const Step s = take_step(step, rng, last, 30, Date{2024, 11, 30});
            RunResult inc = load(TallyMode::incremental, inc_db, last);
            RunResult full = load(TallyMode::full, full_db, last);
            expect_same_reports(inc, full);
            if (step > 0) expect_incremental(inc, s);
            EXPECT_EQ(table_sets(inc_db), table_sets(full_db));
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace orvane
