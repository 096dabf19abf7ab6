// An incremental run against a full reload, side by side in one process: a generated company
// (200 vouchers a day over five years by default) is loaded in full into the ClickHouse front,
// then 1% of its vouchers change (spread over the last 30 days, a few deleted, one change a
// year back), and the same books are read once incrementally into that database and once in
// full into an empty one. Printed: bytes read from Tally and wall time of both, against the
// budget (at most 5% of the full reload's bytes, goal 2%), the work on the ClickHouse side
// (statements, rows sent, seconds waited), and what a light list of every voucher would have
// read (the first way this was drawn up). The two databases are compared as sets of rows.
//
//   bench_incremental [vouchers-per-day [years]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/memory.h"
#include "orvane/run/export_run.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/held_data.h"
#include "orvane/tables/catalogue.h"
#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"
#include "support/ch_front.h"
#include "tally_sim/edits.h"
#include "tally_sim/random.h"
#include "tally_sim/simulator.h"

namespace {

using namespace orvane;
using steady = std::chrono::steady_clock;

const std::string COMPANY = "Bench Traders";

// Passes everything on and counts the rows that cross to ClickHouse.
class CountingSink final : public Sink {
public:
    explicit CountingSink(Sink& inner) : inner_(inner) {}
    std::int64_t rows = 0;
    void begin() override { inner_.begin(); }
    void begin_company(const std::string& c) override { inner_.begin_company(c); }
    void write(std::string_view t, const Rows& r) override {
        rows += static_cast<std::int64_t>(r.size());
        inner_.write(t, r);
    }
    void commit_company(const std::string& c) override { inner_.commit_company(c); }
    std::int64_t keep_company(const std::string& c) override { return inner_.keep_company(c); }
    std::vector<std::string> loaded_companies() override { return inner_.loaded_companies(); }
    void finish() override { inner_.finish(); }
    void abort(const std::string& m) override { inner_.abort(m); }
    HeldData* held_data() override { return inner_.held_data(); }
    std::optional<std::string> incremental_refused() override { return inner_.incremental_refused(); }

private:
    Sink& inner_;
};

struct Figures {
    RunResult result;
    double seconds = 0;        // wall time of the run
    double clickhouse = 0;     // seconds waiting for ClickHouse
    long statements = 0;       // requests to the front
    std::int64_t rows_sent = 0;
};

Figures load(testing::ChFront& front, sim::Simulator& sim, const std::string& database, TallyMode mode, Date last) {
    Settings settings = settings::make({.tally_url = sim.url(), .companies = std::vector<std::string>{COMPANY},
                                        .clickhouse_url = front.url(), .clickhouse_user = "default",
                                        .clickhouse_password = front.options().password,
                                        .clickhouse_database = database, .tally_mode = mode});
    Log log;
    ClickHouse ch(settings, log);
    ClickHouseSink direct(ch, log);
    CountingSink sink(direct);
    Figures f;
    const long before = front.stat("requests");
    auto t0 = steady::now();
    try {
        f.result = run_export(settings, sink, log, std::nullopt, last);
    } catch (...) {
        sink.abort("");
        throw;
    }
    f.seconds = std::chrono::duration<double>(steady::now() - t0).count();
    f.clickhouse = ch.waited();
    f.statements = front.stat("requests") - before;
    f.rows_sent = sink.rows;
    return f;
}

// 1% of the vouchers altered, moved or added over the last 30 days, a few deleted, and one
// altered a year back.
std::vector<sim::Edit> changes(const sim::Snapshot& books, Date last, std::int64_t vouchers) {
    sim::Rng rng(20240);
    std::vector<sim::Edit> out;
    const std::int64_t wanted = vouchers / 100;
    std::vector<sim::Voucher> window;
    for (Date d = last.plus_days(-29); d <= last; d = d.plus_days(1)) {
        for (auto& v : books.vouchers_on(d)) window.push_back(std::move(v));
    }
    for (std::int64_t i = 0; i < wanted && !window.empty(); ++i) {
        std::size_t at = static_cast<std::size_t>(rng.next() % window.size());
        const sim::Voucher v = window[at];
        window.erase(window.begin() + static_cast<std::ptrdiff_t>(at));  // each voucher edited once
        sim::Edit e;
        e.voucher = v.id;
        int r = rng.irange(0, 99);
        if (i < 12) {
            e.kind = sim::EditKind::remove;
        } else if (r < 60) {
            e.kind = sim::EditKind::alter_amount;
            e.percent = rng.irange(80, 120);
        } else if (r < 80) {
            e.kind = sim::EditKind::alter_ledger;
        } else if (r < 92) {
            e.kind = sim::EditKind::move;
            e.date = std::min(last, v.date.plus_days(rng.range(-5, 5)));
        } else {
            e.kind = sim::EditKind::add;
            e.date = v.date;
            e.voucher = 0;
        }
        out.push_back(e);
    }
    for (Date d = last.plus_days(-365);; d = d.plus_days(1)) {
        auto day = books.vouchers_on(d);
        if (day.empty()) continue;
        sim::Edit e;
        e.kind = sim::EditKind::alter_amount;
        e.voucher = day.front().id;
        e.percent = 110;
        out.push_back(e);
        break;
    }
    return out;
}

// Bytes of a light list (GUID, ALTERID, DATE) of every voucher, chunk by chunk.
std::int64_t light_list_bytes(sim::Simulator& sim, Date first, Date last) {
    Tally tally(sim.url(), COMPANY, 900);
    std::int64_t bytes = 0;
    for (const Period& month : tally::month_periods(first, last)) {
        for (const Period& chunk : tally::day_periods(month.first, month.last, 7)) {
            ElementStream stream = tally.stream("Voucher", "GUID, AlterID, Date", "VOUCHER", chunk.first, chunk.last);
            while (stream.next()) {
            }
            bytes += tally.last_bytes();
        }
    }
    return bytes;
}

std::string live(testing::ChFront& front, const std::string& database) {
    std::string out;
    for (auto t : TABLES) {
        std::string what = t == "companies" ? "company, guid, books_from, synced_from, synced_to" : "*";
        out += std::string(t) + " " + front.query("SELECT count(), sum(cityHash64(" + what + ")) FROM " + std::string(t), database);
    }
    return out;
}

double mb(std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const int per_day = argc > 1 ? std::atoi(argv[1]) : 200;
    const int years = argc > 2 ? std::atoi(argv[2]) : 5;
    set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
    testing::ChFront front;
    front.query("CREATE DATABASE kept");
    front.query("CREATE DATABASE fresh");
    sim::Options options;
    options.seed = 2024;
    options.company_names = {COMPANY};
    options.vouchers_per_day = per_day;
    options.years = years;
    options.ledgers = 400;
    options.stock_items = 300;
    sim::Simulator sim(options);
    sim.start();
    const sim::Company& company = *sim.books().find(COMPANY);
    const Date last = company.ending_at();

    Figures first = load(front, sim, "kept", TallyMode::full, last);
    std::int64_t vouchers = 0;
    for (Date d = company.books_from(); d <= last; d = d.plus_days(1)) vouchers += company.voucher_count(d);
    std::printf("first load, in full: %lld vouchers, %.1f MB from Tally in %.1f s\n", static_cast<long long>(vouchers),
                mb(first.result.tally_bytes), first.seconds);

    std::vector<sim::Edit> edits = changes(*company.now(), last, vouchers);
    sim.edit(COMPANY, edits);
    std::printf("edits: %zu (1%% of the vouchers over the last 30 days, 12 deleted, one a year back)\n", edits.size());

    Figures inc = load(front, sim, "kept", TallyMode::incremental, last);
    Figures full = load(front, sim, "fresh", TallyMode::full, last);
    const bool incremental = inc.result.incremental.size() == 1;
    const double share = 100.0 * static_cast<double>(inc.result.tally_bytes) / static_cast<double>(full.result.tally_bytes);
    std::printf("incremental run: %.1f MB from Tally (%.2f%% of the full reload's %.1f MB; budget 5%%: %s, goal 2%%: %s)%s\n",
                mb(inc.result.tally_bytes), share, mb(full.result.tally_bytes), share <= 5 ? "met" : "MISSED",
                share <= 2 ? "met" : "missed", incremental ? "" : " -- NOT READ INCREMENTALLY");
    std::printf("wall time: incremental %.1f s, full reload %.1f s (%.1f%%)\n", inc.seconds, full.seconds,
                100.0 * inc.seconds / full.seconds);
    std::printf("ClickHouse side: incremental %ld statements, %lld rows sent, %.1f s waited; full reload %ld statements, "
                "%lld rows sent, %.1f s waited\n",
                inc.statements, static_cast<long long>(inc.rows_sent), inc.clickhouse, full.statements,
                static_cast<long long>(full.rows_sent), full.clickhouse);
    const std::int64_t light = light_list_bytes(sim, company.books_from(), last);
    std::printf("a light list of every voucher (GUID, ALTERID, DATE) would read %.1f MB by itself: %.1f%% of the full reload\n",
                mb(light), 100.0 * static_cast<double>(light) / static_cast<double>(full.result.tally_bytes));
    const bool same = live(front, "kept") == live(front, "fresh");
    std::printf("the two databases hold %s rows; checks %s; peak memory %lld MB\n", same ? "the same" : "DIFFERENT",
                inc.result.ok && full.result.ok ? "passed" : "FAILED", static_cast<long long>(peak_memory_mb()));
    set_install_folder(std::nullopt);
    return same && incremental && share <= 5 ? 0 : 1;
}
