#include "orvane/platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#if defined(_WIN32)
#include "orvane/platform/win32.h"
#endif

namespace orvane {

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

DateTime SystemClock::now_local() {
#if defined(_WIN32)
    // The system's own zone, as Tally and the taskbar clock show it. The C runtime's
    // localtime_s would follow a TZ variable instead, which Windows users rarely set and which
    // some tools set in a form the runtime misreads (an "Asia/Kolkata" there gives UTC).
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return DateTime{Date{st.wYear, st.wMonth, st.wDay}, st.wHour, st.wMinute, st.wSecond > 59 ? 59 : st.wSecond};
#else
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return DateTime{Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour, tm.tm_min,
                    tm.tm_sec > 59 ? 59 : tm.tm_sec};
#endif
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace orvane
