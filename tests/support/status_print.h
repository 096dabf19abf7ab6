// Test messages show a run status by its word instead of its bytes.
#pragma once

#include <ostream>

#include "orvane/run/status.h"

namespace orvane {

inline void PrintTo(RunStatus status, std::ostream* out) { *out << status_word(status); }

}  // namespace orvane
