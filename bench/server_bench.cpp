// Load on orvane-server: many PCs syncing at once into one server on this machine, each with
// its own account and ClickHouse database behind the ClickHouse front. Each simulated PC runs
// the real client (UploadSink over Api: gzip JSON-lines batches of 5000 rows, numbered
// requests) for one generated company: masters, vouchers and their ledger lines. Prints
// sessions per minute, rows per second into ClickHouse, the server's peak memory (VmHWM) and
// the p50/p99 request latency the server logged, once for companies of the given size and
// once for companies four times as large: the peak memory must not grow with a session's rows.
//
//   bench_server [--pcs N] [--vouchers N]     (defaults: 50 PCs, 5000 vouchers each, so that
//   every batch of both runs is a full one of 5000 rows)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/pairing.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "support/ch_front.h"
#include "support/row_builder.h"
#include "support/server_process.h"
#include "support/temp_folder.h"

namespace {

using namespace orvane;
using orvane::testing::make_row;
using steady = std::chrono::steady_clock;

// Fractional seconds on the steady clock, so an adjustment of the system time during a run cannot
// distort the rates.
double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Takes the peak resident size from the kernel's own record in /proc, in kB. The process must
// still be running, since its entry goes away with it; an unreadable file or a missing line gives
// 0, which the final ratio in main guards against.
long peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The offset 6 steps over "VmHWM:"; atol then skips the blanks and stops at the unit, so
        // "VmHWM:   51200 kB" gives 51200.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// One company's sync: ledgers, then vouchers with three ledger lines each, written in
// chunks so that the PC's own memory stays small too. Returns the rows sent.
std::size_t sync_company(UploadSink& sink, const std::string& company, int vouchers) {
    std::size_t sent = 0;
    sink.begin();
    sink.begin_company(company);
    Rows rows;
    // One buffer serves all three tables, so it has to be flushed before rows of the next table
    // are added. The count is taken before the clear, and only after write has returned without
    // throwing.
    auto flush = [&](std::string_view table) {
        sink.write(table, rows);
        sent += rows.size();
        rows.clear();
    };
    for (int i = 0; i < 200; ++i) {
        rows.push_back(make_row("ledgers", {{"company", company},
                                            {"name", "Ledger " + std::to_string(i)},
                                            {"parent", "Sundry Debtors"},
                                            {"opening_balance", "12345.67"},
                                            {"guid", "ledger-" + std::to_string(i)}}));
    }
    flush("ledgers");
    for (int i = 0; i < vouchers; ++i) {
        // Dates stay valid for any i: the month runs from 4 to 12 and the day from 1 to 28, so i =
        // 40 gives 13 August 2024. The ledger lines below repeat the guid and date formulas, which
        // is what ties them to their voucher.
        rows.push_back(make_row("vouchers", {{"company", company},
                                             {"guid", company + "-v-" + std::to_string(i)},
                                             {"date", Date{2024, 4 + i % 9, 1 + i % 28}},
                                             {"voucher_type", "Sales"},
                                             {"voucher_number", "S/" + std::to_string(i)},
                                             {"party_ledger", "Ledger " + std::to_string(i % 200)},
                                             {"narration", "Being goods sold as per invoice, freight extra"},
                                             {"amount", std::to_string(1000 + i % 9000) + ".50"}}));
        // Flushing at exactly BATCH_ROWS keeps the buffer bounded however many vouchers are asked
        // for.
        if (rows.size() == BATCH_ROWS) flush("vouchers");
    }
    // Sends the remainder. When the voucher count is a multiple of BATCH_ROWS the buffer is
    // already empty here, and write gets no rows.
    flush("vouchers");
    for (int i = 0; i < vouchers; ++i) {
        for (int line = 1; line <= 3; ++line) {
            rows.push_back(make_row("voucher_ledger_entries",
                                    {{"company", company},
                                     {"voucher_guid", company + "-v-" + std::to_string(i)},
                                     {"date", Date{2024, 4 + i % 9, 1 + i % 28}},
                                     {"voucher_type", "Sales"},
                                     {"line_no", line},
                                     {"ledger", line == 1 ? "Ledger " + std::to_string(i % 200) : std::string("Sales @ 18%")},
                                     {"amount", std::to_string(line == 1 ? -(1000 + i % 9000) : 500) + ".25"}}));
            if (rows.size() == BATCH_ROWS) flush("voucher_ledger_entries");
        }
    }
    flush("voucher_ledger_entries");
    sink.commit_company(company);
    sink.finish();
    sink.report("ok", company + ": vouchers: " + std::to_string(vouchers) + ", unbalanced: 0", "");
    return sent;
}

// What one run measured. Only PCs that completed their sync count in sessions and rows; latencies
// are in milliseconds, over all counted requests and over the rows batches alone.
struct Figures {
    int sessions = 0;
    int failed = 0;
    std::size_t rows = 0;
    double seconds = 0;
    long peak_kb = 0;
    double p50 = 0, p99 = 0, p50_rows = 0, p99_rows = 0;
};

// Nearest-rank style, without interpolation: the index is p times the count, rounded down and held
// to the last element. Four values at 0.50 give index 2, the third smallest. The vector is taken
// by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each call starts its own server in a new folder, so the peak memory belongs to this company size
// alone. The front is shared between calls, and the tag keeps their accounts and databases apart
// (bench_s0, bench_l0).
Figures run(testing::ChFront& front, int pcs, int vouchers, const std::string& tag) {
    testing::TempFolder home;
    testing::ServerProcess server(home.path() / "server", front.url(), front.options().user, front.options().password);
    std::vector<std::string> tokens;
    Log log;
    for (int pc = 0; pc < pcs; ++pc) {
        std::string account = "Office " + tag + std::to_string(pc);
        auto r = server.command({"account", "add", account, "--database", "bench_" + tag + std::to_string(pc)});
        if (r.status != 0) throw std::runtime_error(r.err);
    }
    server.start({"--max-sessions", std::to_string(pcs + 8), "--max-connections", std::to_string(pcs + 8)});
    // Pairing is done one PC after another before the clock starts, so it costs no measured time.
    // Tokens are stored in PC order, and the threads later only read them by index.
    for (int pc = 0; pc < pcs; ++pc) {
        Api pairing(server.url(), "", log, 60);
        tokens.push_back(pair_device(pairing, server.pair_code("Office " + tag + std::to_string(pc)),
                                     "PC-" + std::to_string(pc))
                             .token);
    }
    std::atomic<std::size_t> rows{0};
    std::atomic<int> failed{0};
    auto t0 = steady::now();
    std::vector<std::thread> threads;
    for (int pc = 0; pc < pcs; ++pc) {
        // The PC number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, pc] {
            try {
                Log quiet;
                Api api(server.url(), tokens[pc], quiet);
                std::string company = "Company " + std::to_string(pc) + " Traders";
                UploadSink sink(api, {company}, "bench", quiet);
                // Added only once the whole sync has returned, so a PC that fails midway
                // contributes no rows.
                rows += sync_company(sink, company, vouchers);
            } catch (const std::exception& e) {
                // An exception leaving a thread would terminate the whole process, so it is
                // reported and counted here while the other PCs carry on.
                std::fprintf(stderr, "PC %d: %s\n", pc, e.what());
                ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = since(t0);
    f.sessions = pcs - failed;
    f.failed = failed;
    f.rows = rows;
    // Has to come before server.stop(), while the process still has its /proc entry.
    f.peak_kb = peak_kb(server.pid());
    // The server's own request lines: "endpoint=rows ... ms=41.5".
    static const std::regex LINE(R"(endpoint=(\S+) .* ms=([0-9.]+))");
    std::vector<double> all, batches;
    std::istringstream log_text(server.log());
    std::string line;
    while (std::getline(log_text, line)) {
        std::smatch m;
        // The plain search comes first to spare most other log lines the slower regex; request
        // lines of another form are skipped.
        if (line.find(" request ") == std::string::npos || !std::regex_search(line, m, LINE)) continue;
        // Pairing is setup, and neither endpoint carries synced data, so both stay out of the
        // percentiles.
        if (m[1] == "pair" || m[1] == "health") continue;
        double ms = std::stod(m[2]);
        all.push_back(ms);
        if (m[1] == "rows") batches.push_back(ms);
    }
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.p50_rows = percentile(batches, 0.50);
    f.p99_rows = percentile(batches, 0.99);
    server.stop();
    return f;
}

void print(const char* what, int pcs, int vouchers, const Figures& f) {
    // Rows per session is an average over the completed sessions, with 0 when none completed. The
    // temporary string behind the failure note lives until printf returns, so its c_str() is valid
    // throughout the call.
    std::printf("server (%s): %d PCs x %d vouchers (%zu rows per session): %d sessions in %.1f s, %.1f sessions/min, "
                "%.0f rows/s into ClickHouse, request latency p50 %.1f ms p99 %.1f ms (rows batches p50 %.1f ms p99 "
                "%.1f ms), server peak memory %.1f MB%s\n",
                what, pcs, vouchers, f.sessions ? f.rows / static_cast<std::size_t>(f.sessions) : 0, f.sessions,
                f.seconds, f.sessions / f.seconds * 60.0, static_cast<double>(f.rows) / f.seconds, f.p50, f.p99,
                f.p50_rows, f.p99_rows, static_cast<double>(f.peak_kb) / 1024.0,
                f.failed ? (", " + std::to_string(f.failed) + " FAILED").c_str() : "");
    // Shows the first result before the longer second run even when stdout is a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int pcs = 50;
    int vouchers = 5000;
    // Arguments are read in pairs: an unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--pcs") pcs = std::atoi(argv[i + 1]);
        else if (a == "--vouchers") vouchers = std::atoi(argv[i + 1]);
    }
    try {
        testing::ChFront front;
        Figures small = run(front, pcs, vouchers, "s");
        print("companies of one size", pcs, vouchers, small);
        // Only vouchers and their lines grow, the 200 ledgers do not: by default a session goes
        // from 20,200 rows to 80,200, slightly under four times.
        Figures large = run(front, pcs, vouchers * 4, "l");
        print("companies four times as large", pcs, vouchers * 4, large);
        std::printf("server peak memory: %.1f MB for %zu rows per session, %.1f MB for %zu (x%.2f for x4 the rows)\n",
                    static_cast<double>(small.peak_kb) / 1024.0, small.sessions ? small.rows / static_cast<std::size_t>(small.sessions) : 0,
                    static_cast<double>(large.peak_kb) / 1024.0, large.sessions ? large.rows / static_cast<std::size_t>(large.sessions) : 0,
                    small.peak_kb ? static_cast<double>(large.peak_kb) / static_cast<double>(small.peak_kb) : 0.0);
        // The exit status reflects failed sessions only; memory, rates and latencies are printed
        // for the reader to judge.
        return small.failed || large.failed ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server: %s\n", e.what());
        return 1;
    }
}
