// The log: printf-style lines at three levels, handed to attached writers.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#if defined(__MINGW32__)
// MinGW's "printf" means the formats of Windows' C runtime, which has no %zu or %lld; the log's
// own formatter takes the standard ones, so check against those.
#define ORVANE_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define ORVANE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ORVANE_PRINTF(fmt_index, first_arg)
#endif

namespace orvane {

enum class LogLevel { info, warning, error };

// "INFO", "WARNING", "ERROR".
const char* level_name(LogLevel level);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) ORVANE_PRINTF(1, 2);
std::string vformat(const char* fmt, std::va_list args);

// Writers receive the level and the finished message. A Log may be written from
// several threads (the app's window and its worker); each line reaches every writer
// whole, and writers may be attached and detached while others log.
class Log {
public:
    using Writer = std::function<void(LogLevel, const std::string&)>;
    using WriterId = std::size_t;

    WriterId attach(Writer writer);
    void detach(WriterId id);
    bool has_writers() const;

    void info(const char* fmt, ...) ORVANE_PRINTF(2, 3);
    void warning(const char* fmt, ...) ORVANE_PRINTF(2, 3);
    void error(const char* fmt, ...) ORVANE_PRINTF(2, 3);
    void write(LogLevel level, const std::string& message);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<WriterId, Writer>> writers_;
    WriterId next_id_ = 1;
};

}  // namespace orvane
