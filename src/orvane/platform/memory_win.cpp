// PSAPI_VERSION 2 maps GetProcessMemoryInfo to K32GetProcessMemoryInfo in kernel32, so no
// extra library is linked.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include "orvane/platform/memory.h"

namespace orvane {

std::int64_t peak_memory_mb() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1000000);
}

}  // namespace orvane
