// The checks of a row as it is built from Tally's values: each value within what its column
// holds, and the count of the values whose texts did not read.
//
// A value beyond its column (an amount of 20 digits, a date in 1850) is no row any
// destination can hold: the company fails at once, naming the table, the object and the
// field, rather than at the insert with the whole load. A text that did not read (Read of
// convert.h) is stored as 0 or 1970-01-01 as before, and counted, so the run reports it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/tables/catalogue.h"

namespace orvane::extract {

// The values of one company whose texts did not read: how many numbers and dates, and the
// first few of them ("ledgers.opening_balance '1e309' of 'Cash'").
class Unread {
public:
    static constexpr std::size_t EXAMPLES = 3;

    // The text of `column` of a row of `table` did not read.
    void add(const Table& table, std::size_t column, const Row& row, std::string_view text);

    std::int64_t numbers() const { return numbers_; }
    std::int64_t dates() const { return dates_; }
    std::int64_t count() const { return numbers_ + dates_; }
    const std::vector<std::string>& examples() const { return examples_; }
    // "3 values did not read and were stored as 0 or 1970-01-01 (2 numbers, 1 date): ..., ..."
    std::string summary() const;

private:
    std::int64_t numbers_ = 0;
    std::int64_t dates_ = 0;
    std::vector<std::string> examples_;
};

// The object a row stands for, for messages: "'Cash'" for a master, "'Cash' bill 'B1'", a
// stock item "as of 2024-04-30", "voucher 'guid' of 2024-04-01 line 2" for a voucher's rows.
std::string row_object(const Table& table, const Row& row);

// Throws SyncError "{table} {object}: {column} {value} is beyond what the column holds
// ({range})" for the first value of the row outside its column's range; then adds to
// `unread` (when not null) each column whose text in `unread_texts` is not empty.
void check_values(const Table& table, const Row& row, std::span<const std::string_view> unread_texts,
                  Unread* unread);

}  // namespace orvane::extract
