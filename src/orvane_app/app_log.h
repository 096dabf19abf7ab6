// The app log: one log, "orvane_app", for the whole process, written to "logs/orvane.log"
// in the data folder with five rotated backups; and the writer that hands a sync's lines to
// the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"

namespace orvane::app {

inline constexpr std::uint64_t LOG_MAX_BYTES = 2'000'000;
inline constexpr int LOG_BACKUPS = 5;

// A log file that is rotated before a line that would make it reach `max_bytes`: the file
// becomes "<name>.1", an older "<name>.1" becomes "<name>.2" and so on up to `backups`, and
// the oldest is deleted. Each line is "YYYY-MM-DD HH:MM:SS LEVEL message" in local time, with
// the platform's line end, written whole and flushed. Safe to call from several threads.
class RotatingFile {
public:
    explicit RotatingFile(std::filesystem::path file, std::uint64_t max_bytes = LOG_MAX_BYTES,
                          int backups = LOG_BACKUPS, Clock& clock = system_clock());
    void write(LogLevel level, const std::string& message);

private:
    void open();
    void rotate();

    std::mutex mutex_;
    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    int backups_;
    Clock& clock_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
};

// The process's app log, "orvane_app".
Log& app_log();

// Sets the app log up on the first call: creates "logs" in `folder` (the data folder by
// default) and attaches the rotating writer of "logs/orvane.log". A log that already has a
// writer is left as it is, so a second call adds no second file writer. Gives the log.
Log& setup_log();
Log& setup_log(const std::filesystem::path& folder, Clock& clock = system_clock());

// A log writer that hands each line's level name ("INFO", "WARNING", "ERROR") and message to
// a callback. Whatever the callback throws is swallowed: a failing forwarder must not stop
// the line reaching the other writers, nor the work that logged it.
class CallbackHandler {
public:
    using Callback = std::function<void(const std::string& level, const std::string& message)>;
    explicit CallbackHandler(Callback callback) : callback_(std::move(callback)) {}
    void operator()(LogLevel level, const std::string& message) const noexcept;

private:
    Callback callback_;
};

}  // namespace orvane::app
