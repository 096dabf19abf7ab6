// A log writer that keeps every line in memory, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "orvane/log/log.h"

namespace orvane::testing {

struct LogRecord {
    LogLevel level;
    std::string message;
};

// Attached to `log` for its lifetime.
class MemoryLog {
public:
    explicit MemoryLog(Log& log);
    ~MemoryLog();
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;
    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    // "LEVEL message" lines.
    std::vector<std::string> lines() const;

private:
    Log& log_;
    Log::WriterId id_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace orvane::testing
