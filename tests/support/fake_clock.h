// A Clock for tests: sleeping records the wait and advances time at once.
#pragma once

#include <mutex>
#include <vector>

#include "orvane/platform/clock.h"

namespace orvane::testing {

// One mutex guards the times and the list of sleeps, so code under test can use the clock on one
// thread while the test moves it from another. The two times are independent: sleep() and
// advance() move only the monotonic one, set_now() only the local one.
class FakeClock final : public Clock {
public:
    explicit FakeClock(DateTime now = DateTime{Date{2024, 4, 1}, 9, 5, 7}) : now_(now) {}

    double monotonic() override {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }
    DateTime now_local() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double seconds) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(seconds);
        elapsed_ += seconds;
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        elapsed_ += seconds;
    }
    void set_now(DateTime now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    // Only differences matter: after sleep(2.5), monotonic() gives 1002.5.
    double elapsed_ = 1000.0;
    DateTime now_;
    std::vector<double> sleeps_;
};

}  // namespace orvane::testing
