// HTTP sessions as a ClickHouse server keeps them: a request with session_id runs with what
// earlier requests of that session left behind (settings changed by SET, the database chosen
// by USE, temporary tables), until the session is closed or stays unused for its time-out.
//
// The engine has one connection for all clients, so a session here is a record of what to
// set up before each of its statements; its temporary tables live in that one connection
// under their own names (two sessions cannot hold temporary tables of the same name, and
// each can read the other's).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "failure.h"

namespace chfront {

struct SessionState {
    // Settings changed by SET in the session: name and SQL value, in the order set.
    std::vector<std::pair<std::string, std::string>> settings;
    // Query parameters set by SET param_name = ... in the session.
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<std::string> database;  // from USE
    int readonly = 0;                     // from SET readonly
    std::set<std::string> temporary_tables;
};

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    // The default and the largest time-out a server allows (its configuration's
    // default_session_timeout and max_session_timeout).
    static constexpr int default_timeout = 60;
    static constexpr int max_timeout = 3600;

    // Takes the session for one request, creating it unless `check` (session_check=1) asks
    // for an existing one. Fails as a server does: an unknown session with check
    // (SESSION_NOT_FOUND), one in use by another request (SESSION_IS_LOCKED), a time-out
    // that is not a whole number or too large (INVALID_SESSION_TIMEOUT). The state is copied
    // out; `release` puts the request's changes back.
    std::variant<SessionState, Failure> acquire(const std::string& user, const std::string& id,
                                                const std::optional<std::string>& timeout, bool check);
    // Ends a request of the session: stores its state and starts its time-out, or closes it
    // (close_session=1). Returns the temporary tables of sessions that are over (this one
    // when closed, and any that timed out meanwhile), for the caller to drop.
    std::set<std::string> release(const std::string& user, const std::string& id, SessionState state, bool close);
    // The temporary tables of sessions whose time-out has passed, which are forgotten.
    std::set<std::string> expired();
    // Every temporary table some session holds.
    std::set<std::string> held_tables();

private:
    struct Entry {
        SessionState state;
        std::chrono::seconds timeout{default_timeout};
        Clock::time_point expires;
        bool busy = false;
    };
    std::set<std::string> expired_locked(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> sessions_;
    std::set<std::string> over_;  // tables of sessions that ended, not yet handed out
};

}  // namespace chfront
