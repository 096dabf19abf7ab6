// A full reload of one generated company through ClickHouseSink into the ClickHouse front
// over chDB on loopback: rows per second, MB/s of JSON lines sent, and the share of the time
// spent in our own code (building the JSON, the statements, the bookkeeping) against the
// time spent waiting for ClickHouse (every request, from sending to the last byte of its
// answer). The company comes from tally-sim through the export run, into memory, before the
// clock starts.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "generated_company.h"
#include "orvane/log/log.h"
#include "orvane/platform/memory.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "support/ch_front.h"

namespace {

using namespace orvane;
using steady = std::chrono::steady_clock;

}  // namespace

int main() {
    set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
    testing::ChFront front;
    front.query("CREATE DATABASE tally");
    bench::GeneratedCompany company = bench::generate_company("Acme Traders Private Limited", 200);

    Log log;
    Settings settings = settings::make({.clickhouse_url = front.url(), .clickhouse_user = "default",
                              .clickhouse_password = front.options().password, .clickhouse_database = "tally"});
    std::vector<double> walls, waits, write_walls, write_waits;
    for (int run = 0; run < 3; ++run) {
        ClickHouse ch(settings, log);
        ClickHouseSink sink(ch, log);
        auto t0 = steady::now();
        sink.begin();
        sink.begin_company(company.name);
        auto w0 = steady::now();
        double waited0 = ch.waited();
        for (const auto& [table, rows] : company.writes) sink.write(table, rows);
        write_walls.push_back(std::chrono::duration<double>(steady::now() - w0).count());
        write_waits.push_back(ch.waited() - waited0);
        sink.commit_company(company.name);
        sink.finish();
        walls.push_back(std::chrono::duration<double>(steady::now() - t0).count());
        waits.push_back(ch.waited());
    }
    // The middle run of three by wall time.
    std::size_t mid = 0;
    for (std::size_t i = 0; i < walls.size(); ++i) {
        int below = 0;
        for (double w : walls) below += w < walls[i];
        if (below == 1) mid = i;
    }
    double wall = walls[mid], wait = waits[mid];
    std::printf("clickhouse_load: %zu rows, %.1f MB of JSON lines per run, 3 runs, median %.2f s: %.0f rows/s, "
                "%.1f MB/s; our code %.1f%% (%.2f s), waiting for ClickHouse %.1f%% (%.2f s); peak memory %lld MB\n",
                company.rows, static_cast<double>(company.json_bytes) / 1e6, wall,
                static_cast<double>(company.rows) / wall, static_cast<double>(company.json_bytes) / 1e6 / wall,
                100 * (wall - wait) / wall, wall - wait, 100 * wait / wall, wait,
                static_cast<long long>(peak_memory_mb()));
    std::printf("clickhouse_load: of which the inserts %.2f s (%.1f MB/s), waiting for ClickHouse %.1f%% of them; "
                "the statements around them (tables, counts, copies, salary lists, swaps) %.2f s\n",
                write_walls[mid], static_cast<double>(company.json_bytes) / 1e6 / write_walls[mid],
                100 * write_waits[mid] / write_walls[mid], wall - write_walls[mid]);
    return 0;
}
