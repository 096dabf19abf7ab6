// Edits between runs, as a bookkeeper makes them in Tally: vouchers altered (amounts,
// ledgers, dates), deleted, added, cancelled or made optional, and masters altered (a ledger's
// opening balance or name, a stock item's opening quantity). Every edit keeps the books
// consistent (each voucher balances, the opening trial balance still balances, closings follow
// the vouchers), and the object it alters gets the company's next alteration id, as Tally
// raises ALTERID; a deleted voucher simply vanishes. Snapshot::edited applies them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/values/date.h"

namespace orvane::sim {

class Snapshot;

enum class EditKind {
    alter_amount,    // every amount of the voucher scaled by `percent` (a few paise re-balance it)
    alter_ledger,    // one line moved to another ledger of its kind (expense, bank, party)
    move,            // dated `date` instead
    remove,          // deleted
    add,             // a new voucher on `date`, made after one of the books (`voucher`: 0 any)
    cancel,          // cancelled: Tally keeps its number and date and drops every line
    make_optional,   // made optional (a memorandum of intent: no rows, no postings)
    ledger_opening,  // ledger `master`'s opening balance moved by `amount` paise (the capital account takes the other side)
    rename_ledger,   // ledger `master` renamed `name`
    stock_opening,   // stock item `master`'s opening quantity moved by `amount` thousandths (value at its rate)
};

struct Edit {
    EditKind kind = EditKind::alter_amount;
    std::uint32_t voucher = 0;  // master id of the voucher altered
    Date date;
    int percent = 100;
    int master = -1;  // index of the ledger or stock item
    std::int64_t amount = 0;
    std::string name;
};

const char* edit_name(EditKind kind);

// An edit written as on tally-sim's command line, resolved against the books `now`:
//   alter:YYYYMMDD:K:PERCENT   move:YYYYMMDD:K:YYYYMMDD   delete:YYYYMMDD:K   cancel:YYYYMMDD:K
//   optional:YYYYMMDD:K        ledger:YYYYMMDD:K          add:YYYYMMDD
//   opening:LEDGER:RUPEES      rename:LEDGER:NEW NAME     stock-opening:ITEM:QUANTITY
//   random:N[:SEED]            N random edits of any kind
// K counts the day's vouchers from 1 in Tally's order. Throws std::invalid_argument.
std::vector<Edit> parse_edits(std::string_view spec, const Snapshot& now);

// `count` edits drawn from `seed` over the days `from` to `to`: most alter or move a voucher
// (across chunk and month borders too), some delete, add, cancel or make one optional, and a
// few alter a master. The same seed and books give the same edits.
std::vector<Edit> random_edits(const Snapshot& now, std::uint64_t seed, int count, Date from, Date to);

}  // namespace orvane::sim
