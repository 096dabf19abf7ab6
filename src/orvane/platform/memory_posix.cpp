#include <sys/resource.h>

#include "orvane/platform/memory.h"

namespace orvane {

std::int64_t peak_memory_mb() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
    // ru_maxrss is in kilobytes on Linux.
    return static_cast<std::int64_t>(usage.ru_maxrss) / 1000;
}

}  // namespace orvane
