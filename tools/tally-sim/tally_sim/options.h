// What the simulator's books are generated from: the seed, the number of companies and the
// size and shape of their books.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/values/date.h"

namespace orvane::sim {

struct Options {
    std::uint64_t seed = 7;
    int companies = 1;
    int start_year = 2024;      // books begin on 1 April of this year
    int years = 1;              // financial years of books
    int vouchers_per_day = 20;  // average over the days of a week
    int ledgers = 60;           // ledgers in all, including the fixed ones (at least about 30)
    int stock_items = 40;       // 0: no inventory (no units, stock groups or categories)
    int godowns = 3;            // at least one, Tally's Main Location
    int batches = 2;            // batches of each batch-tracked stock item
    // false: stock is kept outside the accounts, and the Stock-in-Hand ledger closes at the
    // value of the closing stock instead of at its opening plus its voucher lines.
    bool stock_in_accounts = true;
    // No voucher after this day (the books end before the period end).
    std::optional<Date> through;
    // Names of the companies; missing ones get generated names.
    std::vector<std::string> company_names;
    // Collection answers end with one empty object of the requested type, as Tally's do.
    bool empty_object = true;
};

}  // namespace orvane::sim
