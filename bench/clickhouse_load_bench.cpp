// A full reload of one generated company through ClickHouseSink into the ClickHouse front
// over chDB on loopback: rows per second, MB/s of JSON lines sent, and the share of the time
// spent in our own code (building the JSON, the statements, the bookkeeping) against the
// time spent waiting for ClickHouse (every request, from sending to the last byte of its
// answer). The rows are generated before the clock starts.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "orvane/clickhouse.h"
#include "orvane/clickhouse_sink.h"
#include "orvane/config.h"
#include "orvane/json.h"
#include "orvane/log.h"
#include "orvane/tables.h"
#include "support/ch_front.h"

namespace {

using namespace orvane;
using steady = std::chrono::steady_clock;

struct Company {
    std::string name;
    std::vector<std::pair<std::string, Rows>> writes;  // in the order the export run writes
    std::size_t rows = 0;
    std::size_t json_bytes = 0;
};

// A trading company's year: vouchers of two to five ledger lines, half with stock lines and
// bill allocations, a batch line per stock line; 400 ledgers and 300 stock items.
Company generate(const std::string& name, int vouchers) {
    std::uint64_t seed = 2024;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    auto money = [&](std::uint64_t max_paise) {
        return Decimal::from_units(static_cast<Decimal::Mantissa>(next() % max_paise), 2);
    };
    auto qty = [&] { return Decimal::from_units(static_cast<Decimal::Mantissa>(next() % 10000000), 4); };
    Company c{name, {}, 0, 0};
    Rows groups, ledgers, items;
    const char* natures[] = {"Assets", "Liabilities", "Income", "Expenses"};
    for (int i = 0; i < 30; ++i) {
        groups.push_back(Row{name, "Group " + std::to_string(i), i < 4 ? std::string("Primary") : "Group " + std::to_string(i % 4),
                             "Group " + std::to_string(i % 4), std::string(natures[i % 4]), std::int64_t{i % 2},
                             std::int64_t{0}, money(100000000), money(100000000), "guid-g-" + std::to_string(i),
                             std::int64_t{i}});
    }
    for (int i = 0; i < 400; ++i) {
        ledgers.push_back(Row{name, "Ledger " + std::to_string(i), "Group " + std::to_string(i % 30),
                              "Group " + std::to_string(i % 4), std::string(natures[i % 4]), std::int64_t{0},
                              std::int64_t{1}, money(10000000), money(10000000), std::string("27AAACA1234A1Z5"),
                              std::string("Regular"), std::string("Maharashtra"), std::string("400001"),
                              std::string("India"), "guid-ledger-" + std::to_string(i), std::int64_t{i}});
    }
    for (int i = 0; i < 300; ++i) {
        items.push_back(Row{name, "Item " + std::to_string(i), std::string("Finished Goods"), std::string("Primary"),
                            std::string("Nos"), std::string("8471"), qty(), qty(), money(1000000), qty(), qty(),
                            money(1000000), "guid-item-" + std::to_string(i), std::int64_t{i}});
    }
    c.writes.emplace_back("groups", std::move(groups));
    c.writes.emplace_back("ledgers", std::move(ledgers));
    c.writes.emplace_back("stock_items", std::move(items));

    const char* types[] = {"Sales", "Purchase", "Receipt", "Payment", "Journal"};
    const int per_chunk = vouchers / 52 + 1;  // a week of vouchers per chunk
    for (int start = 0; start < vouchers; start += per_chunk) {
        Rows v, lines, inventory, batches, bills;
        for (int n = start; n < std::min(vouchers, start + per_chunk); ++n) {
            Date date = Date{2024, 4, 1}.plus_days(n * 365 / vouchers);
            std::string guid = "0f3c2a1e-4d5b-4c6a-9e8f-" + std::to_string(100000000000 + n);
            std::string type = types[next() % 5];
            v.push_back(Row{name, guid, std::int64_t{n}, std::int64_t{n}, date, type, type,
                            "INV/" + std::to_string(n), std::string(), "Ledger " + std::to_string(next() % 400),
                            std::string("27AAACA1234A1Z5"), std::string("Maharashtra"),
                            std::string("Being goods sold as per order"), std::int64_t{1}, std::int64_t{0},
                            std::int64_t{0}, money(10000000)});
            int count = 2 + static_cast<int>(next() % 4);
            for (int l = 1; l <= count; ++l) {
                lines.push_back(Row{name, guid, date, type, type, std::int64_t{l}, "Ledger " + std::to_string(next() % 400),
                                    money(10000000), std::int64_t{l == 1}});
            }
            if (n % 2 == 0) {
                std::string item = "Item " + std::to_string(next() % 300);
                inventory.push_back(Row{name, guid, date, type, type, std::int64_t{1}, item, std::string("Sales"), qty(),
                                        qty(), std::string("Nos"), qty(), Decimal::from_int(0, 4), money(10000000),
                                        Decimal::from_int(18, 2), std::string("8471")});
                batches.push_back(Row{name, guid, date, type, type, std::int64_t{1}, item, std::string("Main Location"),
                                      std::string(), std::string("Primary Batch"), qty(), money(10000000)});
                bills.push_back(Row{name, guid, date, type, type, std::int64_t{1}, "Ledger " + std::to_string(next() % 400),
                                    "INV/" + std::to_string(n), std::string("New Ref"), money(10000000)});
            }
        }
        c.writes.emplace_back("vouchers", std::move(v));
        c.writes.emplace_back("voucher_ledger_entries", std::move(lines));
        c.writes.emplace_back("voucher_inventory_entries", std::move(inventory));
        c.writes.emplace_back("voucher_batch_allocations", std::move(batches));
        c.writes.emplace_back("voucher_bill_allocations", std::move(bills));
        c.writes.emplace_back("voucher_cost_allocations", Rows{});
    }
    Rows closing;
    for (int m = 0; m < 12; ++m)
        for (int i = 0; i < 300; ++i)
            closing.push_back(Row{name, Date{2024 + (m + 3) / 12, (m + 3) % 12 + 1, 1}.month_end(),
                                  Date{2024, 4, 1}, "Item " + std::to_string(i), qty(), qty(), money(1000000)});
    c.writes.emplace_back("stock_item_monthly_closing", std::move(closing));
    c.writes.emplace_back("companies", Rows{Row{name, std::string("guid-company"), Date{2020, 4, 1}, Date{2024, 4, 1},
                                                Date{2025, 3, 31}, DateTime{Date{2025, 4, 1}, 9, 0, 0}}});
    for (const auto& [table, rows] : c.writes) {
        c.rows += rows.size();
        if (!rows.empty()) c.json_bytes += json_lines(table, rows).size();
    }
    return c;
}

}  // namespace

int main() {
    set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
    testing::ChFront front;
    front.query("CREATE DATABASE tally");
    Company company = generate("Acme Traders Private Limited", 36500);

    Log log;
    Settings settings = make({.clickhouse_url = front.url(), .clickhouse_user = "default",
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
