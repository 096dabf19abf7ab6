/*
 * Turns a run's status into its word and back, and picks the status of a finished run. Reading a
 * word back compares it with what status_word gives, so each spelling stands in one switch.
 */
#include "orvane/run/status.h"

#include <array>

namespace orvane {

const char* status_word(RunStatus status) {
    switch (status) {
        case RunStatus::ok:
            return "ok";
        case RunStatus::checks_failed:
            return "checks_failed";
        case RunStatus::partial:
            return "partial";
        case RunStatus::failed:
            return "failed";
        case RunStatus::cancelled:
            return "cancelled";
    }
    return "failed";  // not reached: the switch names every status
}

std::optional<RunStatus> status_of_word(std::string_view word) {
    // A status left out here still compiles, but its word would then read back as nothing.
    constexpr std::array ALL = {RunStatus::ok, RunStatus::checks_failed, RunStatus::partial, RunStatus::failed,
                                RunStatus::cancelled};
    for (RunStatus status : ALL) {
        if (word == status_word(status)) return status;
    }
    return std::nullopt;
}

RunStatus run_status(bool ok, const std::vector<std::string>& kept) {
    // Kept companies outrank the checks: ok true with one name kept still gives partial.
    if (!kept.empty()) return RunStatus::partial;
    return ok ? RunStatus::ok : RunStatus::checks_failed;
}

}  // namespace orvane
