/*
 * Turns printf-style calls into finished lines and hands each one to the attached writers, in the
 * order they were attached. The level methods format first, through vformat, then pass the text to
 * write, which runs the writers on the calling thread. One mutex guards the writer list and the id
 * counter.
 */
#include "orvane/log/log.h"

#include <cstdio>

namespace orvane {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    return "INFO";
}

std::string vformat(const char* fmt, std::va_list args) {
    char stack[512];
    std::va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
    // a second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(stack, sizeof stack, fmt, copy);
    va_end(copy);
    if (n < 0) return fmt;
    // n leaves out the terminator: 511 characters fit the buffer, 512 do not and are formatted
    // again at full size.
    if (static_cast<std::size_t>(n) < sizeof stack) return std::string(stack, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string format(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

Log::WriterId Log::attach(Writer writer) {
    std::lock_guard lock(mutex_);
    WriterId id = next_id_++;
    writers_.emplace_back(id, std::move(writer));
    return id;
}

void Log::detach(WriterId id) {
    std::lock_guard lock(mutex_);
    // An id that is not attached removes nothing.
    std::erase_if(writers_, [id](const auto& entry) { return entry.first == id; });
}

bool Log::has_writers() const {
    std::lock_guard lock(mutex_);
    return !writers_.empty();
}

// A writer must not call back into the same Log, since the mutex is not recursive.
void Log::write(LogLevel level, const std::string& message) {
    // Writers are called under the lock so that lines from two threads never interleave
    // within one writer and a detached writer is never called afterwards.
    std::lock_guard lock(mutex_);
    for (auto& [id, writer] : writers_) writer(level, message);
}

#define ORVANE_LOG_AT(method, lvl)              \
    void Log::method(const char* fmt, ...) {    \
        std::va_list args;                      \
        va_start(args, fmt);                    \
        std::string message = vformat(fmt, args); \
        va_end(args);                           \
        write(lvl, message);                    \
    }
ORVANE_LOG_AT(info, LogLevel::info)
ORVANE_LOG_AT(warning, LogLevel::warning)
ORVANE_LOG_AT(error, LogLevel::error)
#undef ORVANE_LOG_AT

}  // namespace orvane
