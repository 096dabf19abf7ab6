/*
 * Forwards a sink's check report to the log at one level, so a failed run's good lines are
 * warnings too.
 */
#include "orvane/sinks/sink.h"

namespace orvane {

void Sink::check_report(const std::vector<std::string>& lines, bool passed, Log& log) {
    log_check_report(log, lines, passed);
}

void log_check_report(Log& log, const std::vector<std::string>& lines, bool passed) {
    for (const auto& line : lines) log.write(passed ? LogLevel::info : LogLevel::warning, "check: " + line);
}

}  // namespace orvane
