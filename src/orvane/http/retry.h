// The retry budget shared by ClickHouse inserts and table exchanges and by upload API
// requests: two independent counters per request. Failures to reach the server (no answer, or a gateway status) wait on
// UNREACHABLE_WAITS, 300 s in all, so that a connection lost for a few minutes does not end a
// long sync; answered server errors wait 5 s, then 10 s, and end the request at the third.
// A failure of one kind never resets the other counter.
#pragma once

#include <array>
#include <optional>

namespace orvane {

// Seconds to wait after the 1st to 7th failure to reach a server within one request; the
// 8th gives up.
inline constexpr std::array<int, 7> UNREACHABLE_WAITS = {10, 20, 30, 60, 60, 60, 60};

class RetryBudget {
public:
    // `answered_attempts`: the answered error that ends the request (3 for ClickHouse and for
    // the upload API).
    explicit RetryBudget(int answered_attempts) : answered_attempts_(answered_attempts) {}

    // Counts a failure to reach the server: the wait before the next attempt in seconds, or
    // nothing when the request gives up.
    std::optional<int> unreachable() {
        ++unreachable_;
        if (unreachable_ > static_cast<int>(UNREACHABLE_WAITS.size())) return std::nullopt;
        return UNREACHABLE_WAITS[static_cast<std::size_t>(unreachable_ - 1)];
    }
    // Counts an answered server error: 5 s times the count, or nothing at the last attempt.
    std::optional<int> answered() {
        ++answered_;
        if (answered_ >= answered_attempts_) return std::nullopt;
        return 5 * answered_;
    }

    int failures() const { return unreachable_ + answered_; }
    int answered_count() const { return answered_; }

private:
    int answered_attempts_;
    int unreachable_ = 0;
    int answered_ = 0;
};

}  // namespace orvane
