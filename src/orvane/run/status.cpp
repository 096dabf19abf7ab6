#include "orvane/run/status.h"

namespace orvane {

const char* run_status(bool ok, const std::vector<std::string>& kept) {
    if (!kept.empty()) return "partial";
    return ok ? "ok" : "checks_failed";
}

}  // namespace orvane
