/*
 * Keeps a load exclusive through numbered tables whose comments carry the holder as JSON.
 * acquire() reads the newest number, judges its holder, creates the next number and drops the
 * older tables; keep() rewrites the comment with a fresh server time, and release() drops the
 * table. A `generation_` above zero means the lock is held, and keep() and release() do nothing
 * without it. Threads of one process share `held_runs`, guarded by `held_mutex`, which tells a
 * live run from one that left its table behind.
 */
#include "orvane/sinks/clickhouse/load_lock.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "orvane/json/writer.h"
#include "orvane/platform/clock.h"
#include "orvane/platform/process.h"
#include "orvane/sinks/clickhouse/answer.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/values/errors.h"

namespace orvane::clickhouse {

namespace {

// The pattern in lock_tables spells this prefix out again, so the two have to change together.
constexpr std::string_view PREFIX = "orvane_lock_";

// The runs of this process that hold a lock now: a lock of this process that is not among
// them was left by a run of it that could not give it up (its abort found ClickHouse gone).
std::mutex held_mutex;
std::set<std::string> held_runs;

// Two random words padded to eight hex digits each, so an id has 16 characters.
std::string new_run_id() {
    std::random_device random;
    return format("%08x%08x", random(), random());
}

// Lock tables of the current database: number to comment.
std::map<std::int64_t, std::string> lock_tables(ClickHouse& ch) {
    std::map<std::int64_t, std::string> out;
    for (auto& row : tab_separated_rows(ch.execute("SELECT name, comment FROM system.tables WHERE database = "
                                                   "currentDatabase() AND match(name, '^orvane_lock_[0-9]+$')"))) {
        if (row.size() != 2) continue;
        // The map orders by number, so 10 comes after 9 and the last entry is the newest lock.
        // Ordered as text, 10 would come first. A number that does not fit is passed over.
        auto n = whole_number(std::string_view(row[0]).substr(PREFIX.size()));
        if (n && *n > 0) out[*n] = row[1];
    }
    return out;
}

// Beats are written and judged by the server's clock alone, so differing clocks on the loading
// computers do not matter.
std::int64_t server_now(ClickHouse& ch) {
    auto now = whole_number(ch.scalar("SELECT toUnixTimestamp(now())"));
    if (!now) throw ClickHouseError("ClickHouse answered its time with something else than a whole number");
    return *now;
}

bool same_host(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Whether the holder is dead, and so its lock free to take.
bool dead(const LockHolder& holder, std::int64_t now) {
    // On the same computer the process table gives the answer at once, without waiting for the
    // expiry. The start is compared along with the id because the system gives ids out again.
    if (same_host(holder.host, platform::host_name())) {
        platform::ProcessIdentity me = platform::this_process();
        if (holder.process == me.id && holder.start == me.start) {
            std::lock_guard lock(held_mutex);
            return held_runs.count(holder.run) == 0;
        }
        // When the system cannot tell whether the process runs, the holder is judged by its last
        // beat, as one on another computer is.
        if (auto running = platform::process_running({holder.process, holder.start})) return !*running;
    }
    // The bound is strict: with a beat at 1000 the holder is still alive at 8200, exactly 7200
    // seconds later, and dead at 8201.
    return now - holder.beat > LOCK_EXPIRY;
}

}  // namespace

std::optional<LockHolder> read_holder(std::string_view comment) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the next test.
    nlohmann::json j = nlohmann::json::parse(comment, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    LockHolder h;
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto whole = [&](const char* key, std::int64_t& out) {
        auto it = j.find(key);
        // nlohmann reads a positive number as unsigned; either kind that fits 64 bits does.
        if (it == j.end() || !it->is_number_integer()) return false;
        // Tested before the conversion, since a larger unsigned number would not keep its value as
        // a signed one.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = it->get<std::int64_t>();
        return true;
    };
    // All six fields are required. A holder with some missing could not be judged, and acquire()
    // then refuses the lock instead of taking it over.
    if (!text("run", h.run) || !text("host", h.host) || !text("since", h.since) || !text("start", h.start) ||
        !whole("process", h.process) || !whole("beat", h.beat))
        return std::nullopt;
    return h;
}

LoadLock::~LoadLock() { release(); }

std::string LoadLock::table() const { return std::string(PREFIX) + std::to_string(generation_); }

std::string LoadLock::holder_text(std::int64_t beat) const {
    platform::ProcessIdentity me = platform::this_process();
    std::string out = "{\"run\": ";
    append_json_string(out, run_);
    out += ", \"host\": ";
    append_json_string(out, platform::host_name());
    out += ", \"process\": " + std::to_string(me.id) + ", \"start\": ";
    append_json_string(out, me.start);
    out += ", \"since\": ";
    append_json_string(out, since_);
    out += ", \"beat\": " + std::to_string(beat) + "}";
    return out;
}

void LoadLock::acquire() {
    const std::string& database = ch_.database();
    run_ = new_run_id();
    since_ = ch_.clock().now_local().iso();
    // A second round only after losing a race for the same number to another run.
    for (int round = 0;; ++round) {
        auto locks = lock_tables(ch_);
        std::int64_t newest = locks.empty() ? 0 : locks.rbegin()->first;
        std::int64_t now = server_now(ch_);
        if (newest > 0) {
            std::optional<LockHolder> holder = read_holder(locks.rbegin()->second);
            if (!holder) {
                throw SyncError("another run is loading into " + database + " (the lock table " + std::string(PREFIX) +
                                std::to_string(newest) + " does not say since when; drop it if no run is loading)");
            }
            // After a lost race even a holder that looks dead is reported, so a run tries at most
            // twice.
            if (!dead(*holder, now) || round > 0) {
                throw SyncError("another run is loading into " + database + " since " + holder->since + " from " +
                                holder->host);
            }
            log_.warning("taking over the lock on %s of a run that ended without giving it up (since %s from %s, "
                         "process %lld)",
                         database.c_str(), holder->since.c_str(), holder->host.c_str(),
                         static_cast<long long>(holder->process));
        }
        {
            // Registered before the table exists. Otherwise another thread could see the new
            // table, miss this run in the set and take it for dead.
            std::lock_guard lock(held_mutex);
            held_runs.insert(run_);
        }
        // If number 7 is dead, two runs may both try to create 8. One succeeds; the other comes
        // round again, finds 8 and reports its holder.
        generation_ = newest + 1;
        try {
            ch_.execute("CREATE TABLE " + table() + " (holder String) ENGINE = Memory COMMENT " + quote(holder_text(now)));
        } catch (const ClickHouseError& e) {
            generation_ = 0;
            {
                std::lock_guard lock(held_mutex);
                held_runs.erase(run_);
            }
            // Another run took that number first: the next round reports it.
            if (std::string(e.what()).find("TABLE_ALREADY_EXISTS") != std::string::npos && round == 0) continue;
            throw;
        }
        last_beat_ = ch_.clock().monotonic();
        // The tables of older holders go; a failure to drop them leaves them harmless.
        for (const auto& [n, comment] : locks) {
            try {
                ch_.execute("DROP TABLE IF EXISTS " + std::string(PREFIX) + std::to_string(n));
            } catch (const ClickHouseError&) {
            }
        }
        return;
    }
}

void LoadLock::keep(bool now) {
    if (!held()) return;
    double t = ch_.clock().monotonic();
    // The interval is measured on the local monotonic clock, which clock changes do not disturb.
    // After a beat at 100.0 a call at 159 returns here and one at 160 sends the next.
    if (!now && last_beat_ && t - *last_beat_ < LOCK_BEAT) return;
    try {
        ch_.execute("ALTER TABLE " + table() + " MODIFY COMMENT " + quote(holder_text(server_now(ch_))));
    } catch (const ClickHouseError& e) {
        // A missing table means that a newer holder dropped it. Other failures pass on with the
        // lock still counted as held.
        if (std::string(e.what()).find("UNKNOWN_TABLE") == std::string::npos) throw;
        lost_ = true;
        generation_ = 0;
        throw SyncError("another run has taken over the lock on " + ch_.database() +
                        " (it found this run silent for too long); nothing swapped in");
    }
    last_beat_ = t;
}

void LoadLock::release() noexcept {
    if (!held()) return;
    try {
        ch_.execute("DROP TABLE IF EXISTS " + table());
    } catch (...) {
        // Left behind: the next run finds this process gone, or this run no longer holding it.
    }
    // Cleared even when the drop failed, so a second call, or the destructor after an explicit
    // release, does nothing.
    generation_ = 0;
    std::lock_guard lock(held_mutex);
    held_runs.erase(run_);
}

}  // namespace orvane::clickhouse
