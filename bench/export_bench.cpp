// A full export of one generated company of at least a million vouchers, read from tally-sim
// over loopback into DryRunSink: MB/s of Tally answer bytes, vouchers per second and peak
// memory of the exporting process. tally-sim runs as a child process so that its own memory
// and CPU are not counted; the export itself runs on this one thread.
//
//   bench_export [vouchers-per-day [years [chunk-days]]]
//   (default 2900, 1 and 7: about 1.03 million vouchers in chunks of 7 days)
//
// Memory holds the masters, the GUIDs seen (8 bytes each) and the rows of one chunk of days
// (the guards need a chunk whole before any of it is written), never a month's answer: it
// follows the vouchers per chunk, not the length of the books. Compare 2900 1 with 2900 2
// (twice the vouchers, the same chunks), and 2900 1 7 with 2900 1 1 (the same books, chunks
// of a seventh).
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/platform/memory.h"
#include "orvane/run/dry_run_sink.h"
#include "orvane/run/export_run.h"
#include "orvane/settings/settings.h"

extern char** environ;

namespace {

using namespace orvane;

// Answer bytes and waits are summed from the month lines the run logs, so the figure is
// exactly what the client read from Tally.
struct MonthTotals {
    double megabytes = 0;
    double waited = 0;
};

struct Child {
    pid_t pid = -1;
    int port = 0;
};

Child start_sim(const std::filesystem::path& program, int vouchers_per_day, int years) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string per_day = std::to_string(vouchers_per_day), year_count = std::to_string(years);
    std::string path = program.string();
    std::vector<char*> argv = {path.data(),
                               const_cast<char*>("--company-name"), const_cast<char*>("Bench Traders"),
                               const_cast<char*>("--vouchers-per-day"), per_day.data(),
                               const_cast<char*>("--years"), year_count.data(),
                               const_cast<char*>("--ledgers"), const_cast<char*>("400"),
                               const_cast<char*>("--stock-items"), const_cast<char*>("300"),
                               nullptr};
    Child child;
    if (posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + path);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    child.port = std::atoi(line.c_str());
    if (child.port <= 0) throw std::runtime_error("tally-sim did not report its port: '" + line + "'");
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    int per_day = argc > 1 ? std::atoi(argv[1]) : 2900;
    int years = argc > 2 ? std::atoi(argv[2]) : 1;
    // Days per request: the settings' own default unless given.
    const int chunk_days = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(settings::make().chunk_days());
    std::filesystem::path sim_program = std::filesystem::absolute(argv[0]).parent_path() / "tally-sim";
    Child sim = start_sim(sim_program, per_day, years);

    Settings settings = settings::make({.tally_url = "http://127.0.0.1:" + std::to_string(sim.port),
                              .companies = std::vector<std::string>{"Bench Traders"},
                              .tally_timeout = 900,
                              .chunk_days = chunk_days});
    Log log;
    MonthTotals totals;
    log.attach([&](LogLevel, const std::string& line) {
        double mb = 0, waited = 0;
        auto at = line.find(" MB from Tally, waited for Tally ");
        if (at == std::string::npos) return;
        auto open = line.rfind('(', at);
        if (std::sscanf(line.c_str() + open + 1, "%lf", &mb) == 1) totals.megabytes += mb;
        if (std::sscanf(line.c_str() + at + 33, "%lfs", &waited) == 1) totals.waited += waited;
    });
    // The month lines round to whole MB; the sink counts exactly what arrived in rows.
    DryRunSink sink;
    auto t0 = std::chrono::steady_clock::now();
    RunResult result = run_export(settings, sink, log, std::nullopt, Date{2024 + years, 3, 31});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);

    long long vouchers = static_cast<long long>(sink.count("vouchers"));
    std::printf("export of %lld vouchers (%lld ledger lines, %lld item lines; chunks of %d days) from tally-sim "
                "into DryRunSink: "
                "%.0f MB of Tally answers in %.1f s, %.1f MB/s, %.0f vouchers/s, waited for Tally %.0f s, "
                "exporter CPU %.1f s (%.1f MB/s of its own time), checks %s, peak memory %lld MB\n",
                vouchers, static_cast<long long>(sink.count("voucher_ledger_entries")),
                static_cast<long long>(sink.count("voucher_inventory_entries")), chunk_days, totals.megabytes, seconds,
                totals.megabytes / seconds, static_cast<double>(vouchers) / seconds, totals.waited, cpu,
                totals.megabytes / cpu, result.ok ? "passed" : "FAILED", static_cast<long long>(peak_memory_mb()));
    return result.ok ? 0 : 1;
}
