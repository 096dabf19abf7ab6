// The vouchers a destination holds for one company, as an incremental run compares them with
// Tally: each voucher's alteration id and date by GUID, the GUIDs of any run of days, and per
// day the count, sum and highest of the alteration ids, which Tally's day summary is compared
// with. It holds every voucher of the company, so it is kept small: a GUID of the company's
// form (its GUID, "-" and eight hexadecimal digits) is held as one number, as GuidSet does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/values/date.h"

namespace orvane {

// What a day's vouchers add up to: how many, and the sum and the highest of their ALTERIDs.
struct DayTotals {
    std::int64_t count = 0;
    std::int64_t alter_sum = 0;
    std::int64_t alter_max = 0;
    void add(std::int64_t alter_id);
    friend bool operator==(const DayTotals&, const DayTotals&) = default;
};

class HeldVouchers {
public:
    explicit HeldVouchers(const std::string& company_guid);

    void add(std::string_view guid, std::int64_t alter_id, Date date);
    // Ends the adding: find and guids_in work from here on. Gives a GUID that was added more
    // than once, when one was.
    std::optional<std::string> seal();

    struct Voucher {
        std::int64_t alter_id = 0;
        Date date;
    };
    std::optional<Voucher> find(std::string_view guid) const;
    // The GUIDs of the vouchers dated in `period`, in GUID order.
    std::vector<std::string> guids_in(const Period& period) const;

    const std::map<Date, DayTotals>& days() const { return days_; }
    std::size_t size() const { return items_.size(); }
    // The highest ALTERID held (0 when nothing is).
    std::int64_t max_alter_id() const { return max_alter_; }

private:
    // The GUID as a key: the company's number when it has the company's form, else 2^32 plus
    // the index of its text.
    std::uint64_t key_of(std::string_view guid) const;
    std::optional<std::uint64_t> find_key(std::string_view guid) const;
    std::string text_of(std::uint64_t key) const;

    struct Item {
        std::uint64_t key;
        std::int64_t alter_id;
        std::int32_t day;  // days since 1970-01-01
    };
    std::string prefix_;
    std::vector<std::string> texts_;
    std::map<std::string, std::uint64_t, std::less<>> text_keys_;
    std::optional<std::string> repeated_;
    std::vector<Item> items_;             // by day once sealed
    std::vector<std::uint64_t> by_key_;   // keys in order, for finding...
    std::vector<std::uint32_t> key_item_;  // ...the item of each
    std::map<Date, DayTotals> days_;
    std::int64_t max_alter_ = 0;
    bool sealed_ = false;
};

}  // namespace orvane
