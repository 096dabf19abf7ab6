/*
 * Lends session records to requests, one request at a time per user and id. A successful `acquire`
 * marks the record busy and hands out a copy of its state; the matching `release` writes the state
 * back or ends the session, and until then the session stays locked and cannot time out. There is
 * no timer: sessions that ran out are found when `acquire`, `release` or `expired` is called.
 */
#include "sessions.h"

#include <cctype>

namespace chfront {

std::variant<SessionState, Failure> Sessions::acquire(const std::string& user, const std::string& id,
                                                      const std::optional<std::string>& timeout, bool check) {
    std::chrono::seconds seconds{default_timeout};
    if (timeout) {
        // At most nine digits pass, so std::stol cannot overflow; signs, blanks and an empty text
        // fail here too.
        bool digits = !timeout->empty() && timeout->size() < 10;
        for (char c : *timeout) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits) {
            return failure(codes::invalid_session_timeout, "INVALID_SESSION_TIMEOUT",
                           "Invalid session timeout: '" + *timeout + "'.");
        }
        long value = std::stol(*timeout);
        if (value > max_timeout) {
            return failure(codes::invalid_session_timeout, "INVALID_SESSION_TIMEOUT",
                           "Session timeout '" + *timeout + "' is larger than max_session_timeout: " +
                               std::to_string(max_timeout) +
                               ". Maximum session timeout could be modified in configuration file.");
        }
        seconds = std::chrono::seconds(value);
    }
    std::lock_guard lock(mutex_);
    // Sweeping before the lookup keeps a session that has run out from being revived. This call
    // cannot return the tables, so they wait in `over_` for `release` or `expired`.
    over_.merge(expired_locked(Clock::now()));
    auto key = std::make_pair(user, id);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
        if (check) return failure(codes::session_not_found, "SESSION_NOT_FOUND", "Session " + id + " not found.");
        it = sessions_.emplace(key, Entry{}).first;
    }
    if (it->second.busy) {
        return failure(codes::session_is_locked, "SESSION_IS_LOCKED",
                       "Session " + id + " is locked by a concurrent client.");
    }
    it->second.busy = true;
    // Set anew by each request: one that names no time-out puts it back to 60 seconds.
    it->second.timeout = seconds;
    return it->second.state;
}

std::set<std::string> Sessions::release(const std::string& user, const std::string& id, SessionState state,
                                        bool close) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto it = sessions_.find({user, id});
    std::set<std::string> over;
    if (it != sessions_.end()) {
        if (close) {
            over = std::move(state.temporary_tables);
            sessions_.erase(it);
        } else {
            it->second.state = std::move(state);
            it->second.busy = false;
            // With a time-out of 0, `expires` equals `now`, so the sweep below ends this session
            // at once.
            it->second.expires = now + it->second.timeout;
        }
    }
    over.merge(expired_locked(now));
    over.merge(over_);
    // merge leaves behind the names `over` already has; clearing keeps them from being handed out
    // again.
    over_.clear();
    return over;
}

std::set<std::string> Sessions::expired() {
    std::lock_guard lock(mutex_);
    std::set<std::string> over = expired_locked(Clock::now());
    over.merge(over_);
    over_.clear();
    return over;
}

std::set<std::string> Sessions::held_tables() {
    std::lock_guard lock(mutex_);
    std::set<std::string> all;
    // A busy session counts with the tables stored at its last release, not those its running
    // request has made.
    for (const auto& [key, entry] : sessions_) all.insert(entry.state.temporary_tables.begin(), entry.state.temporary_tables.end());
    return all;
}

// The caller must hold `mutex_`, which one thread cannot lock twice.
std::set<std::string> Sessions::expired_locked(Clock::time_point now) {
    std::set<std::string> over;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!it->second.busy && it->second.expires <= now) {
            over.merge(it->second.state.temporary_tables);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return over;
}

}  // namespace chfront
