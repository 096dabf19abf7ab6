// The vouchers of one day of a generated company: invoices with their item, batch, tax and
// bill lines, payments, receipts, journals, orders and notes, stock journals and
// manufacturing. Generated on demand from a seed of that day alone, the day's plan in the
// calendar and the masters, so that a day comes out the same whenever it is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/values/date.h"
#include "tally_sim/calendar.h"
#include "tally_sim/kinds.h"
#include "tally_sim/masters.h"
#include "tally_sim/money.h"

namespace orvane::sim {

struct BillAllocation {
    std::string name;
    const char* type = "New Ref";
    Money amount = 0;
};
struct CostAllocation {
    int centre = 0;
    Money amount = 0;
};
struct LedgerLine {
    int ledger = 0;
    Money amount = 0;  // debit positive
    bool party = false;
    std::vector<BillAllocation> bills;
    std::vector<CostAllocation> costs;
};
struct BatchLine {
    int godown = 0;
    int destination = -1;  // another godown on a transfer
    int batch = -1;        // index into the item's batch names; -1 for "Primary Batch"
    Qty qty = 0;
    Money amount = 0;
};
struct ItemLine {
    int item = 0;
    bool inward = false;
    Qty qty = 0;     // without sign
    Qty billed = 0;  // without sign
    Money rate = 0;  // paise per unit
    int discount = 0;
    Money amount = 0;  // debit positive: an inward line's value is positive
    int ledger = -1;   // accounting allocation
    bool interstate = false;
    bool gst = true;
    std::vector<BatchLine> batches;
};

struct Voucher {
    std::uint32_t id = 0;  // master id; the GUID ends with it
    // Raised by Tally whenever the voucher is created or altered; 0 for a voucher as
    // generated, whose alteration id is its master id + 3 (alter_id() below).
    std::uint32_t alter = 0;
    Date date;
    Kind kind = Kind::journal;
    int type = 0;  // index into voucher types
    std::uint32_t number = 0;
    std::string reference;
    int party = -1;
    std::string narration;
    bool optional = false, cancelled = false, post_dated = false, invoice = false;
    std::vector<LedgerLine> lines;
    std::vector<ItemLine> items;      // ALLINVENTORYENTRIES.LIST
    std::vector<ItemLine> items_in;   // INVENTORYENTRIESIN.LIST
    std::vector<ItemLine> items_out;  // INVENTORYENTRIESOUT.LIST
    std::string salesman, vehicle;    // add-on fields

    std::uint32_t alter_id() const { return alter ? alter : id + 3; }
};

// The vouchers dated on `day`, in the order Tally lists them; none outside the books.
// `seed` is the company's.
std::vector<Voucher> vouchers_on(Date day, const Masters& masters, const Calendar& calendar, std::uint64_t seed);

}  // namespace orvane::sim
