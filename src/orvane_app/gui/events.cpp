/*
 * Passes events between threads under one mutex and reads their values without throwing when the
 * type held is another.
 */
#include "orvane_app/gui/events.h"

namespace orvane::app::gui {

namespace {

template <class T>
const T& value_or_empty(const Event::Value& value) {
    // One empty value per type lives until the process ends, so the returned reference outlives
    // this call.
    static const T empty{};
    const T* held = std::get_if<T>(&value);
    return held ? *held : empty;
}

}  // namespace

const std::string& Event::text() const { return value_or_empty<std::string>(value); }
const std::vector<std::string>& Event::list() const { return value_or_empty<std::vector<std::string>>(value); }
const SyncResult& Event::sync() const { return value_or_empty<SyncResult>(value); }
const SyncProgress& Event::progress() const { return value_or_empty<SyncProgress>(value); }

void EventQueue::put(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<Event> EventQueue::take_all() {
    std::lock_guard lock(mutex_);
    // The lock covers just this move, so the worker can put more while the window handles these.
    std::vector<Event> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    // Moving leaves hollow events behind, which the next call would take again.
    events_.clear();
    return taken;
}

}  // namespace orvane::app::gui
