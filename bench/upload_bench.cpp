// One company's sync through UploadSink to the upload test server on loopback: rows per
// second, compressed MB/s on the wire, and the share of the time spent in gzip (and in
// writing the JSON lines). The server runs in this process and checks every row it receives
// against the catalogue, so its parsing is part of the time measured, as a real server's
// would be.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bench.h"
#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/batch.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "upload_server.h"

namespace {

using namespace orvane;
using steady = std::chrono::steady_clock;

double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// The tables stay in a vector of pairs rather than a map because their order counts: main writes
// them to the sink in the order listed here.
struct Company {
    std::vector<std::pair<std::string, Rows>> tables;
    std::size_t rows() const {
        std::size_t n = 0;
        for (auto& [name, rows] : tables) n += rows.size();
        return n;
    }
};

// A trading company's year: vouchers of two to five ledger lines, some with stock lines and
// bill allocations; a few hundred ledgers and stock items.
Company generate(std::size_t vouchers) {
    const std::string company = "Acme Traders Private Limited";
    // Index 5 serves as the party name in the bill and voucher rows below, so the order of this
    // list matters, and `next() % 10` when lines are drawn relies on there being ten names. The
    // bytes E2 82 B9 are the rupee sign in UTF-8. A hex escape takes in every hex digit that
    // follows it, so the space after B9 is what ends it.
    const char* ledgers[] = {"Cash", "HDFC Bank A/c", "Sales @ 18%", "Output CGST 9%", "Output SGST 9%",
                             "Sharma & Sons (\xE2\x82\xB9 Party)", "Freight Inward", "Round Off",
                             "Purchase @ 12%", "Input IGST 12%"};
    const char* types[] = {"Sales", "Purchase", "Receipt", "Payment", "Journal"};
    // The seed is fixed, so each run of the program builds the same rows and its byte counts can
    // be compared with an earlier run's.
    std::uint64_t seed = 42;
    auto next = [&] {
        // The multiplication wraps modulo 2^64, which unsigned arithmetic defines. The low bits of
        // such a generator repeat after short periods, so the shift drops 33 of them and leaves a
        // draw from 0 to 2147483647.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    // Draws from 0 up to one paisa below the limit: money(50000000) gives at most 499,999.99. The
    // limit must not be zero, as it is the divisor.
    auto money = [&](std::uint64_t max_paise) {
        return Decimal::from_units(static_cast<Decimal::Mantissa>(next() % max_paise), 2);
    };
    Rows ledger_rows, item_rows, voucher_rows, line_rows, inventory_rows, bill_rows;
    for (int i = 0; i < 400; ++i) {
        // The cells carry no names, so their position alone says which column they fill. A braced
        // list is evaluated left to right, which keeps the order of the draws inside it fixed; an
        // added or moved draw changes every value drawn after it.
        ledger_rows.push_back(Row{company, "Ledger " + std::to_string(i), std::string("Sundry Debtors"),
                                  std::string("Current Assets"), std::string("Assets"), std::int64_t{0},
                                  std::int64_t{1}, money(10000000), money(10000000), std::string("27AAACA1234A1Z5"),
                                  std::string("Regular"), std::string("Maharashtra"), std::string("400001"),
                                  std::string("India"), "guid-ledger-" + std::to_string(i), std::int64_t{i}});
    }
    for (int i = 0; i < 300; ++i) {
        item_rows.push_back(Row{company, "Item " + std::to_string(i), std::string("Finished Goods"),
                                std::string("Primary"), std::string("Nos"), std::string("8471"),
                                Decimal::from_int(static_cast<std::int64_t>(next() % 1000), 4), money(1000000),
                                money(100000000), Decimal::from_int(static_cast<std::int64_t>(next() % 1000), 4),
                                money(1000000), money(100000000), "guid-item-" + std::to_string(i), std::int64_t{i}});
    }
    for (std::size_t v = 0; v < vouchers; ++v) {
        // Adding 100000000 keeps the number at nine digits, so all guids have one length: voucher
        // 7 ends in 100000007.
        std::string guid = "3f2a9c1e-77b4-4d21-9a0e-5c6d" + std::to_string(100000000 + v);
        // The dates run from 1 April 2024 (v = 0) to 31 March 2025 (v = 364), and voucher 365
        // starts again at 1 April.
        Date date = Date{2024, 4, 1}.plus_days(static_cast<std::int64_t>(v % 365));
        std::string type = types[v % 5];
        Decimal total = Decimal::from_int(0, 2);
        std::size_t lines = 2 + next() % 4;
        for (std::size_t line = 1; line <= lines; ++line) {
            auto amount = money(50000000);
            if (line == 1) amount = -amount;
            else total += amount;
            line_rows.push_back(Row{company, guid, date, type, type, static_cast<std::int64_t>(line),
                                    std::string(ledgers[next() % 10]), amount, std::int64_t{line == 1 ? 1 : 0}});
            if (line == 1 && v % 3 == 0)
                bill_rows.push_back(Row{company, guid, date, type, type, std::int64_t{1},
                                        std::string(ledgers[5]), "INV/" + std::to_string(v), std::string("New Ref"),
                                        amount});
        }
        if (v % 2 == 0) {
            for (std::int64_t line = 1; line <= 2; ++line) {
                // The draw is cast to a signed type before the minus, because negating an unsigned
                // value would wrap to a huge number. Quantities thus run from 0 down to -49. The
                // 300 matches the number of stock items built above.
                inventory_rows.push_back(Row{company, guid, date, type, type, line,
                                             "Item " + std::to_string(next() % 300), std::string("Sales @ 18%"),
                                             Decimal::from_int(-static_cast<std::int64_t>(next() % 50), 4),
                                             Decimal::from_int(-static_cast<std::int64_t>(next() % 50), 4),
                                             std::string("Nos"), money(1000000), Decimal::from_int(0, 4),
                                             money(50000000), Decimal::from_int(1800, 2), std::string("8471")});
            }
        }
        // The voucher row comes after its lines because the total is complete only then.
        voucher_rows.push_back(Row{company, guid, static_cast<std::int64_t>(v), static_cast<std::int64_t>(v), date,
                                   type, type, std::to_string(v), std::string(""), std::string(ledgers[5]),
                                   std::string(""), std::string("Maharashtra"), "Being goods sold as per bill " +
                                   std::to_string(v), std::int64_t{1}, std::int64_t{0}, std::int64_t{0}, total});
    }
    Company c;
    c.tables = {{"ledgers", std::move(ledger_rows)},           {"stock_items", std::move(item_rows)},
                {"vouchers", std::move(voucher_rows)},         {"voucher_ledger_entries", std::move(line_rows)},
                {"voucher_inventory_entries", std::move(inventory_rows)},
                {"voucher_bill_allocations", std::move(bill_rows)}};
    return c;
}

// Median, lowest and highest of a few timings: the machine is shared, so one figure alone
// says little.
struct Spread {
    double median = 0, low = 0, high = 0;
};

// Takes a copy, as it sorts it, and needs at least one time. Five timings 2.1, 1.9, 2.4, 2.0 and
// 2.2 give median 2.1, low 1.9 and high 2.4; an even number of them would give the upper of the
// two middle ones.
Spread spread(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return Spread{times[times.size() / 2], times.front(), times.back()};
}

}  // namespace

int main() {
    constexpr int RUNS = 5;
    // Built once, outside all timings. 40,000 vouchers bring 80,000 to 200,000 ledger lines and
    // 40,000 inventory rows.
    const Company company = generate(40000);
    const std::size_t rows = company.rows();

    // The encoding alone, batch by batch as the sink cuts them: JSON lines, then gzip.
    std::vector<double> json_times, gzip_times;
    std::size_t plain_bytes = 0, gzip_bytes = 0;
    for (int run = 0; run < RUNS; ++run) {
        double json_seconds = 0, gzip_seconds = 0;
        // The sizes start again with each run, so the figures printed are those of one pass and
        // not the sum of five.
        plain_bytes = gzip_bytes = 0;
        for (auto& [table, all] : company.tables) {
            const Table& def = orvane::table(table);
            // The last batch takes what is left: were BATCH_ROWS 10,000, a table of 25,000 rows
            // would be cut at 0, 10,000 and 20,000, the last cut holding 5,000. The span only
            // points into the table, so no rows are copied.
            for (std::size_t start = 0; start < all.size(); start += BATCH_ROWS) {
                auto batch = std::span<const Row>(all).subspan(start, std::min(BATCH_ROWS, all.size() - start));
                auto t0 = steady::now();
                auto lines = json_lines(def, batch);
                json_seconds += since(t0);
                // The clock restarts here, so that gzip's time leaves out the JSON writing before
                // it.
                t0 = steady::now();
                auto gz = gzip(lines);
                gzip_seconds += since(t0);
                plain_bytes += lines.size();
                gzip_bytes += gz.size();
                bench::keep(gz);
            }
        }
        json_times.push_back(json_seconds);
        gzip_times.push_back(gzip_seconds);
    }
    const Spread json_s = spread(json_times), gzip_s = spread(gzip_times);

    // The MB/s figure is gzip's input rate, plain bytes over its median time, with a megabyte
    // taken as 1,000,000 bytes.
    std::printf("upload sync: %zu rows, %.1f MB of JSON lines, %.1f MB gzip (%.1f%%); encoding alone (median [low, "
                "high] of %d): JSON lines %.2f s [%.2f, %.2f], gzip %.2f s [%.2f, %.2f] (%.1f MB/s in); peak memory "
                "with the rows built %lld MB\n",
                rows, static_cast<double>(plain_bytes) / 1e6, static_cast<double>(gzip_bytes) / 1e6,
                100.0 * static_cast<double>(gzip_bytes) / static_cast<double>(plain_bytes), RUNS, json_s.median,
                json_s.low, json_s.high, gzip_s.median, gzip_s.low, gzip_s.high,
                static_cast<double>(plain_bytes) / 1e6 / gzip_s.median, static_cast<long long>(peak_memory_mb()));

    // Twice: against the strict server, which parses and checks every row it receives, and
    // against one that only counts the lines, which leaves the client's own share.
    for (bool strict : {true, false}) {
        // Each mode gets its own server, configured before it starts. It is declared before the
        // log and the Api, so it is destroyed after them and outlives the client that talks to it.
        upload_server::Server server;
        server.add_account("bench", "bench-token");
        // The server shares this process, so any bodies it kept would count in the peak memory
        // printed below.
        server.set_record_bodies(false);
        server.set_check_rows(strict);
        server.start();
        Log log;
        Api api(server.url(), "bench-token", log);
        std::vector<double> times;
        for (int run = 0; run < RUNS; ++run) {
            auto t0 = steady::now();
            // Each run sends the whole company again through a new sink, while the Api and the
            // server stay. The clock covers the sink's construction up to its report, but not its
            // destruction.
            UploadSink sink(api, {"Acme Traders Private Limited"}, "bench", log);
            sink.begin();
            sink.begin_company("Acme Traders Private Limited");
            for (auto& [table, all] : company.tables) sink.write(table, all);
            sink.commit_company("Acme Traders Private Limited");
            sink.finish();
            sink.report("ok");
            times.push_back(since(t0));
        }
        const Spread t = spread(times);
        auto per_s = [&](double amount, double seconds) { return amount / seconds; };
        // A rate falls as time rises, so the slowest run gives the low end of each range: 200,000
        // rows in 2.0 s [1.6, 2.5] print as 100000 [80000, 125000]. The bytes and the gzip and
        // JSON times come from the separate encoding loop above, so the shares compare two medians
        // measured apart: 0.9 s of gzip against a 3.0 s sync prints 30%.
        std::printf("upload sync (%s server): %d runs, median %.2f s [%.2f, %.2f]; rows/s %.0f [%.0f, %.0f]; MB/s "
                    "compressed %.2f [%.2f, %.2f]; %.1f MB/s of JSON lines; gzip %.0f%% of the median time, JSON "
                    "lines %.0f%%; peak memory %lld MB\n",
                    strict ? "checking" : "counting", RUNS, t.median, t.low, t.high,
                    per_s(static_cast<double>(rows), t.median), per_s(static_cast<double>(rows), t.high),
                    per_s(static_cast<double>(rows), t.low), per_s(static_cast<double>(gzip_bytes) / 1e6, t.median),
                    per_s(static_cast<double>(gzip_bytes) / 1e6, t.high),
                    per_s(static_cast<double>(gzip_bytes) / 1e6, t.low),
                    per_s(static_cast<double>(plain_bytes) / 1e6, t.median), 100.0 * gzip_s.median / t.median,
                    100.0 * json_s.median / t.median, static_cast<long long>(peak_memory_mb()));
        std::fflush(stdout);
    }
    return 0;
}
