// The company's calendar: how many vouchers of each kind fall on every day of the books, and
// the master ids and numbers they start from. A day's kinds come from a seed of that day
// alone, and the plan of every day is made once when the books are loaded (a few bytes a
// day), so the vouchers of any day can be generated without the days before it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/kinds.h"
#include "tally_sim/options.h"

namespace orvane::sim {

class Calendar {
public:
    struct DayPlan {
        std::uint32_t first_id = 0;  // master id of the day's first voucher
        std::array<std::uint32_t, KIND_COUNT> first_number{};  // per kind, within the year
        std::uint16_t count = 0;
    };

    // Books from `books_from` to `ending_at`; `with_stock` and `with_raw_materials` tell
    // whether the company has stock items and raw materials to move.
    Calendar(const Options& options, std::uint64_t seed, Date books_from, Date ending_at, bool with_stock,
             bool with_raw_materials);

    // The kinds of the vouchers on that day, in the order Tally lists them; none outside the
    // books or after the day they stop.
    std::vector<Kind> day_kinds(Date day) const;
    // The plan of a day of the books.
    const DayPlan& plan(Date day) const { return plans_[static_cast<std::size_t>(day_index(day))]; }
    // Number of vouchers on that day.
    int voucher_count(Date day) const;
    // Days since the books began.
    std::int64_t day_index(Date day) const { return day.days() - books_from_.days(); }
    // The last day with a voucher (the first day of the books when none has one).
    Date last_voucher() const { return last_voucher_; }
    // The day of the generated voucher with that master id; nothing for any other id.
    std::optional<Date> day_of(std::uint32_t id) const;
    // One above the master id of the last generated voucher: where new vouchers' ids begin.
    std::uint32_t next_id() const { return next_id_; }

private:
    Kind possible(Kind kind) const;

    std::uint64_t seed_;
    Date books_from_, ending_at_, last_voucher_;
    std::optional<Date> through_;
    int vouchers_per_day_;
    bool with_stock_, with_raw_materials_;
    std::vector<DayPlan> plans_;
    std::uint32_t next_id_ = 0;
};

}  // namespace orvane::sim
