// The swap that ends a direct load: every {t}_new exchanged with its live table {t}, rolled
// forward whatever interrupts it.
//
// EXCHANGE TABLES swaps one pair at a time, so a load that fails or is killed between two
// exchanges would leave readers some tables of the new load and some of the last one. So
// every {t}_new is first marked, in its table comment, with the load's mark ("orvane load
// {n} at {time} run {id}", n one above every mark in the database), and EXCHANGE carries the
// comment with the data. Once the first exchange is done the load is committed: its swap is
// finished, each exchange retried, and a load that cannot finish it (ClickHouse failing
// beyond the retries, the process killed) leaves its remaining new data in the marked {t}_new
// tables, which the next load swaps in before it does anything else. The marks also tell an
// exchange whose answer was lost from one that never ran: the live table carries the mark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/sinks/clickhouse/clickhouse.h"

namespace orvane::clickhouse {

class TableSwap {
public:
    TableSwap(ClickHouse& ch, Log& log) : ch_(ch), log_(log) {}

    // Finishes the swap of an earlier load that stopped half-way: the live tables that carry
    // the newest mark show it began, and every {t}_new that still carries it is exchanged in,
    // with a WARNING line first. Returns the number of tables so swapped in (0: none was
    // pending). Throws ClickHouseError when one cannot be swapped in.
    std::size_t complete_unfinished();

    // Marks each {t}_new of `tables` and exchanges it with {t}, in order, each exchange
    // retried as an insert is (retry.h). Throws ClickHouseError "swapping in {t} failed {n}
    // times: {error}" followed by "; nothing swapped in" when not even the first exchange
    // was done, else by "; {k} of {n} tables hold the new data, the next run swaps in the
    // others before anything else". A failure while marking is thrown as it is (nothing has
    // been swapped then).
    void swap(const std::vector<std::string>& tables);

    // Some of this load's tables were swapped in and others not: the {t}_new tables hold new
    // data that must not be dropped.
    bool unfinished() const { return swapped_ > 0 && swapped_ < total_; }

private:
    // The table's comment as the database holds it now.
    std::string comment_of(const std::string& table);
    // One exchange of {t}_new with {t}, retried; done when {t} carries `mark` already.
    void exchange(const std::string& table, const std::string& mark);

    ClickHouse& ch_;
    Log& log_;
    std::size_t swapped_ = 0, total_ = 0;
};

}  // namespace orvane::clickhouse
