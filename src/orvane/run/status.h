// The status of a finished run and its word. The word is what reports, logs and stored
// summaries carry; code compares the enum and turns it into a word, an exit code or a colour
// with a switch that names every status, so that a new status cannot be forgotten anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class RunStatus {
    ok,             // every company exported and all its checks passed
    checks_failed,  // every company exported; some check against Tally differs
    partial,        // a company could not be read and kept its data of the last run
    failed,         // the run stopped with an error; nothing was replaced
    cancelled,      // the user stopped the run (the app's Stop); nothing was replaced
};

// "ok", "checks_failed", "partial", "failed", "cancelled".
const char* status_word(RunStatus status);
// The status of a word; nothing for a word that is none of the five.
std::optional<RunStatus> status_of_word(std::string_view word);

// The status of a run that finished: partial when a company was kept, else ok or
// checks_failed.
RunStatus run_status(bool ok, const std::vector<std::string>& kept);

}  // namespace orvane
