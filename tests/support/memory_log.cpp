/*
 * Registers a writer that copies each log record into a vector, and gives readers copies in order
 * of arrival. One mutex covers both sides, so a test can read while other threads log.
 */
#include "support/memory_log.h"

namespace orvane::testing {

MemoryLog::MemoryLog(Log& log) : log_(log) {
    id_ = log_.attach([this](LogLevel level, const std::string& message) {
        std::lock_guard lock(mutex_);
        records_.push_back({level, message});
    });
}

// The writer holds `this`, so it is detached before the members go.
MemoryLog::~MemoryLog() { log_.detach(id_); }

std::vector<LogRecord> MemoryLog::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> MemoryLog::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

std::vector<std::string> MemoryLog::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(std::string(level_name(r.level)) + " " + r.message);
    return out;
}

}  // namespace orvane::testing
