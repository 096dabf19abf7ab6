// Shared by the benchmarks: run a piece of work repeatedly and print its throughput and the
// process's peak memory in one line that scripts/bench collects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/platform/memory.h"
#include "orvane/tally/client.h"

namespace orvane::bench {

// Keeps the optimiser from dropping work whose result is otherwise unused.
template <class T>
inline void keep(const T& value) {
#if defined(__GNUC__) || defined(__clang__)
    asm volatile("" : : "g"(&value) : "memory");
#else
    static volatile const void* sink;
    sink = &value;
#endif
}

// Runs `work` (which returns the number of bytes it produced or consumed) at least
// `min_runs` times and for at least `min_seconds`, then prints
//   <name>: <bytes> bytes per run, <runs> runs, median <ms> ms, <MB/s> MB/s (best <MB/s>), peak memory <MB> MB
// MB are decimal (10^6 bytes). Gives the median throughput in MB/s.
template <class Work>
double run(const char* name, Work&& work, int min_runs = 10, double min_seconds = 2.0) {
    using clock = std::chrono::steady_clock;
    std::vector<double> seconds;
    std::uint64_t bytes = 0;
    auto start = clock::now();
    while (static_cast<int>(seconds.size()) < min_runs ||
           std::chrono::duration<double>(clock::now() - start).count() < min_seconds) {
        auto t0 = clock::now();
        bytes = static_cast<std::uint64_t>(work());
        seconds.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    double mb = static_cast<double>(bytes) / 1e6;
    double rate = mb / median;
    std::printf("%s: %llu bytes per run, %zu runs, median %.2f ms, %.1f MB/s (best %.1f MB/s), peak memory %lld MB\n",
                name, static_cast<unsigned long long>(bytes), seconds.size(), median * 1e3, rate, mb / seconds.front(),
                static_cast<long long>(peak_memory_mb()));
    std::fflush(stdout);
    return rate;
}

// Hands a Tally answer held in memory to the element stream, so that a benchmark times the
// parse without the network.
class MemoryReader final : public Reader {
public:
    explicit MemoryReader(const std::string& data) : data_(data) {}
    std::size_t read(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, data_.size() - at_);
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    const std::string& data_;
    std::size_t at_ = 0;
};

}  // namespace orvane::bench
