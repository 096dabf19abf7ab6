// Time as the system sees it: a monotonic clock for measuring and waiting, the local
// calendar for "today", and sleeping. Everything that waits or measures takes a Clock,
// so tests check retry waits without spending them.
#pragma once

#include "orvane/values/date.h"

namespace orvane {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic clock (only differences mean anything).
    virtual double monotonic() = 0;
    // Local date and time, whole seconds.
    virtual DateTime now_local() = 0;
    Date today() { return now_local().date; }
    // Blocks the calling thread.
    virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
public:
    double monotonic() override;
    DateTime now_local() override;
    void sleep(double seconds) override;
};

// The process's clock for callers that are not handed one.
Clock& system_clock();

}  // namespace orvane
