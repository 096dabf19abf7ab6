// The process's peak memory, for the run log. One file per system (memory_posix.cpp,
// memory_win.cpp); CMake builds the one that fits.
#pragma once

#include <cstdint>

namespace orvane {

// The process's highest memory use so far, in decimal megabytes, rounded down; 0 when the
// system does not tell.
std::int64_t peak_memory_mb();

}  // namespace orvane
