// One load at a time into a ClickHouse database.
//
// ClickHouse has no lock a client could hold, but creating a table is atomic: of two runs
// that create the same table, one gets TABLE_ALREADY_EXISTS. So the lock is a table
// orvane_lock_{n} of the database, and its comment says who holds it (run, host, process,
// since when) and when it last said it was alive, in the server's time. Taking the lock
// creates the table of the next number after the newest one, and only when that one is free
// or its holder is dead: a second run finds the newest held and fails before it touches any
// table. Numbers only grow, so two runs taking over the same dead holder's lock at once cannot
// both succeed.
//
// A holder is dead when it ran on this computer and its process has ended (or its id went to
// another process), or, from another computer, when it has not said it was alive for
// LOCK_EXPIRY seconds: a run says so at most once a minute, while it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/log/log.h"
#include "orvane/sinks/clickhouse/clickhouse.h"

namespace orvane::clickhouse {

// Seconds without a sign of life after which a holder on another computer counts as dead:
// longer than any wait of a run on Tally (three attempts at its 900 s time-out).
inline constexpr std::int64_t LOCK_EXPIRY = 2 * 3600;
// Seconds between two signs of life of a holder.
inline constexpr double LOCK_BEAT = 60;

class LoadLock {
public:
    LoadLock(ClickHouse& ch, Log& log) : ch_(ch), log_(log) {}
    ~LoadLock();
    LoadLock(const LoadLock&) = delete;
    LoadLock& operator=(const LoadLock&) = delete;

    // Takes the lock, or throws SyncError "another run is loading into {database} since
    // {time} from {host}" when a live run holds it. A dead holder's lock is taken over, with
    // a WARNING line. ClickHouse's own failures pass through.
    void acquire();
    // Says the holder is alive, at most once per LOCK_BEAT seconds unless `now`. Throws
    // SyncError when another run has taken the lock over meanwhile (it judged this run dead).
    void keep(bool now = false);
    // Gives the lock up; never throws (a lock left behind is taken over by the next run).
    void release() noexcept;

    bool held() const { return generation_ > 0; }
    // The lock went to another run: the work tables are that run's now.
    bool lost() const { return lost_; }

private:
    std::string table() const;
    std::string holder_text(std::int64_t beat) const;

    ClickHouse& ch_;
    Log& log_;
    std::int64_t generation_ = 0;
    std::string run_;
    std::string since_;
    std::optional<double> last_beat_;
    bool lost_ = false;
};

// What the comment of a lock table says of its holder; nothing for a comment that is none.
struct LockHolder {
    std::string run, host, since, start;
    std::int64_t process = 0;
    std::int64_t beat = 0;  // the server's Unix time of its last sign of life
};
std::optional<LockHolder> read_holder(std::string_view comment);

}  // namespace orvane::clickhouse
