// Ctrl-C and a stop request (SIGINT and SIGTERM; on Windows the console's Ctrl-C, Ctrl-Break
// and close events). The process does not just die: a handler of the caller's runs first, on
// a thread of its own, and the process then ends with the exit status of the signal (130 for
// an interrupt, 143 for a termination), whatever the main thread is doing at that moment (a
// run may sit in a Tally request for minutes).
#pragma once

#include <functional>

namespace orvane::cli {

inline constexpr int EXIT_INTERRUPTED = 130;
inline constexpr int EXIT_TERMINATED = 143;

// Starts watching; call it before any other thread starts (on POSIX the signals are blocked
// in the calling thread so that every later thread inherits that, and one thread of its own
// waits for them). `handler` gets the exit status and runs at most once; the process ends
// when it returns.
void on_interrupt(std::function<void(int exit_status)> handler);

}  // namespace orvane::cli
