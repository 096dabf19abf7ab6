#include "interrupt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "orvane/platform/win32.h"

namespace orvane::cli {

namespace {

std::function<void(int)>* installed = nullptr;
std::atomic<bool> handling{false};

// Windows runs this on a thread of its own for each console event.
BOOL WINAPI console_event(DWORD event) {
    int status = EXIT_TERMINATED;
    switch (event) {
        case CTRL_C_EVENT:
            status = EXIT_INTERRUPTED;
            break;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    if (handling.exchange(true)) {
        Sleep(INFINITE);  // the first event's handler ends the process
        return TRUE;
    }
    try {
        if (installed) (*installed)(status);
    } catch (...) {
    }
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace

void on_interrupt(std::function<void(int exit_status)> handler) {
    installed = new std::function<void(int)>(std::move(handler));  // lives until the process ends
    SetConsoleCtrlHandler(console_event, TRUE);
}

}  // namespace orvane::cli
