// What the worker thread tells the window: events put on a queue that only the window thread
// drains (every 200 ms), so that no widget is ever touched from the worker.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "orvane/sync/session.h"
#include "orvane_app/actions.h"

namespace orvane::app::gui {

// One event. `kind` is "tally", "pair", "sync", "log", "progress" or "checks". `result` is
// "ok" or "error" for the three actions, the level name ("INFO", "WARNING", "ERROR") for
// "log", the done count in decimal for "progress", and empty for "checks". `value`:
//   "tally" ok: the open company names; "pair" ok: the friend's name; "sync" ok: the
//   SyncResult; any "error": the message for the user; "log": the line's text; "progress":
//   the SyncProgress; "checks": the check lines of the running sync.
struct Event {
    using Value = std::variant<std::string, std::vector<std::string>, SyncResult, SyncProgress>;

    std::string kind;
    std::string result;
    Value value;

    // The value as the kind promises it; an empty one when the worker sent another kind.
    const std::string& text() const;
    // The company names of "tally", the check lines of "checks".
    const std::vector<std::string>& list() const;
    const SyncResult& sync() const;
    const SyncProgress& progress() const;
};

// A first-in first-out queue shared by the worker (put) and the window (take_all).
class EventQueue {
public:
    void put(Event event);
    // Every event waiting now, in the order put; never waits for more.
    std::vector<Event> take_all();

private:
    std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace orvane::app::gui
