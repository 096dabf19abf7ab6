// The status word of a finished run.
#pragma once

#include <string>
#include <vector>

namespace orvane {

// "partial" when a company was kept, else "ok" or "checks_failed".
const char* run_status(bool ok, const std::vector<std::string>& kept);

}  // namespace orvane
