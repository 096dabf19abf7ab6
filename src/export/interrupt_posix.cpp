#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "interrupt.h"

namespace orvane::cli {

void on_interrupt(std::function<void(int exit_status)> handler) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked here and in every thread started later (libcurl's resolver among them), so that
    // only the waiting thread below ever takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, handler = std::move(handler)] {
        int number = 0;
        while (sigwait(&signals, &number) != 0) {
        }
        const int status = number == SIGINT ? EXIT_INTERRUPTED : EXIT_TERMINATED;
        try {
            handler(status);
        } catch (...) {
            // The process ends anyway: an interrupt must never leave it running.
        }
        std::fflush(nullptr);
        _exit(status);
    }).detach();
}

}  // namespace orvane::cli
