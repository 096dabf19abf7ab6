// What the worker thread tells the window: events put on a queue that only the window thread
// drains (every 200 ms), so that no widget is ever touched from the worker.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "orvane/run/status.h"

namespace orvane::app::gui {

// What a finished sync gives: its status and the check report lines.
struct SyncResult {
    RunStatus status = RunStatus::ok;
    std::vector<std::string> lines;
};

// Where a running sync is: `done` companies finished out of `count`, now at `company`.
struct Progress {
    int done = 0;
    std::string company;
    int count = 0;
};

// One event. `kind` is "tally", "pair", "sync", "log" or "progress". `result` is "ok" or
// "error" for the three actions, the level name ("INFO", "WARNING", "ERROR") for "log", and
// the done count in decimal for "progress". `value`:
//   "tally" ok: the open company names; "pair" ok: the friend's name; "sync" ok: SyncResult;
//   any "error": the message for the user; "log": the line's text; "progress": Progress.
struct Event {
    using Value = std::variant<std::string, std::vector<std::string>, SyncResult, Progress>;

    std::string kind;
    std::string result;
    Value value;

    // The value as the kind promises it; an empty one when the worker sent another kind.
    const std::string& text() const;
    const std::vector<std::string>& names() const;
    const SyncResult& sync() const;
    const Progress& progress() const;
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
