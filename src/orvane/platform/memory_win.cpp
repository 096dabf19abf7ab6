/*
 * Reports the peak working set, the most physical memory the process has held at once: 52,428,800
 * bytes give 52.
 */
#include "orvane/platform/memory.h"
#include "orvane/platform/win32.h"

namespace orvane {

std::int64_t peak_memory_mb() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1000000);
}

}  // namespace orvane
