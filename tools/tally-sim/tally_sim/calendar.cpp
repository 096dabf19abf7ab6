#include "tally_sim/calendar.h"

#include <algorithm>

#include "tally_sim/random.h"

namespace orvane::sim {

namespace {

// Master ids of vouchers start above every master's, so that no voucher GUID repeats one of
// a master.
constexpr std::uint32_t VOUCHER_ID_BASE = 100000;

// Share of each kind, per thousand vouchers, in the order of Kind.
const int KIND_WEIGHTS[KIND_COUNT] = {245, 100, 140, 90, 40, 110, 30, 15, 30,
                                      20,  15,  35,  30, 30, 25, 25, 15, 5};

}  // namespace

Calendar::Calendar(const Options& options, std::uint64_t seed, Date books_from, Date ending_at, bool with_stock,
                   bool with_raw_materials)
    : seed_(seed),
      books_from_(books_from),
      ending_at_(ending_at),
      through_(options.through),
      vouchers_per_day_(std::clamp(options.vouchers_per_day, 0, 20000)),
      with_stock_(with_stock),
      with_raw_materials_(with_raw_materials) {
    std::int64_t days = ending_at_.days() - books_from_.days() + 1;
    plans_.resize(static_cast<std::size_t>(days));
    std::uint32_t id = VOUCHER_ID_BASE + 1;
    std::array<std::uint32_t, KIND_COUNT> numbers{};
    last_voucher_ = books_from_;
    for (std::int64_t i = 0; i < days; ++i) {
        Date day = books_from_.plus_days(i);
        if (day.month == 4 && day.day == 1) numbers.fill(0);  // numbering restarts every year
        auto kinds = day_kinds(day);
        DayPlan& plan = plans_[static_cast<std::size_t>(i)];
        plan.first_id = id;
        plan.first_number = numbers;
        plan.count = static_cast<std::uint16_t>(kinds.size());
        for (Kind k : kinds) ++numbers[static_cast<std::size_t>(k)];
        id += static_cast<std::uint32_t>(kinds.size());
        if (!kinds.empty()) last_voucher_ = day;
    }
    next_id_ = id;
}

std::optional<Date> Calendar::day_of(std::uint32_t id) const {
    // The plans' first ids grow with the days: the day is the last one starting at or below id.
    auto after = std::upper_bound(plans_.begin(), plans_.end(), id,
                                  [](std::uint32_t v, const DayPlan& p) { return v < p.first_id; });
    if (after == plans_.begin()) return std::nullopt;
    const DayPlan& plan = *(after - 1);
    if (id >= plan.first_id + plan.count) return std::nullopt;
    return books_from_.plus_days(after - 1 - plans_.begin());
}

std::vector<Kind> Calendar::day_kinds(Date day) const {
    std::vector<Kind> kinds;
    if (day < books_from_ || day > ending_at_ || (through_ && day > *through_)) return kinds;
    Rng rng(mix(seed_, 0xda70000 + static_cast<std::uint64_t>(day_index(day))));
    // Sundays are quiet, Saturdays half days, and a few days are holidays.
    static const int WEEKDAY_PERCENT[8] = {0, 119, 119, 119, 119, 119, 80, 25};
    bool holiday = rng.chance(15);
    std::int64_t n = static_cast<std::int64_t>(vouchers_per_day_) * WEEKDAY_PERCENT[day.iso_weekday()] *
                     rng.range(75, 125) / 10000;
    if (holiday) n = 0;
    kinds.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        int r = static_cast<int>(rng.next() % 1000), k = 0;
        while (k < KIND_COUNT - 1 && r >= KIND_WEIGHTS[k]) r -= KIND_WEIGHTS[k++];
        kinds.push_back(possible(static_cast<Kind>(k)));
    }
    return kinds;
}

// Books without stock have no vouchers that only move or promise goods: they sell, buy and
// book instead. Without raw materials there is nothing to manufacture from.
Kind Calendar::possible(Kind kind) const {
    if (!with_stock_) {
        switch (kind) {
            case Kind::delivery_note:
            case Kind::sales_order: return Kind::sales;
            case Kind::receipt_note:
            case Kind::purchase_order: return Kind::purchase;
            case Kind::stock_journal:
            case Kind::manufacturing: return Kind::journal;
            default: return kind;
        }
    }
    if (!with_raw_materials_ && kind == Kind::manufacturing) return Kind::stock_journal;
    return kind;
}

int Calendar::voucher_count(Date day) const {
    if (day < books_from_ || day > ending_at_) return 0;
    return plans_[static_cast<std::size_t>(day_index(day))].count;
}

}  // namespace orvane::sim
