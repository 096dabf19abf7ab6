/*
 * Answers, from the kind alone and without any state, how a voucher posts and under which voucher
 * type it is entered.
 */
#include "tally_sim/kinds.h"

namespace orvane::sim {

// Notes, orders and memoranda leave the ledgers alone; the remaining kinds post. A value outside
// the enum falls through to true.
bool posts_ledgers(Kind kind) {
    switch (kind) {
        case Kind::delivery_note:
        case Kind::receipt_note:
        case Kind::sales_order:
        case Kind::purchase_order:
        case Kind::memorandum:
            return false;
        case Kind::sales:
        case Kind::sales_retail:
        case Kind::purchase:
        case Kind::payment:
        case Kind::cash_payment:
        case Kind::receipt:
        case Kind::journal:
        case Kind::salary_journal:
        case Kind::contra:
        case Kind::credit_note:
        case Kind::debit_note:
        case Kind::stock_journal:
        case Kind::manufacturing:
            return true;
    }
    return true;
}

// Only the two orders are ruled out, so a delivery note moves stock though it posts no ledgers.
// Payments and contras answer true as well: the result does not say that a voucher has item lines.
bool posts_stock(Kind kind) { return kind != Kind::sales_order && kind != Kind::purchase_order; }

// MasterMaker::voucher_types looks up these names among the voucher types it made, so the spelling
// must match exactly on both sides.
const char* kind_type_name(Kind kind) {
    switch (kind) {
        case Kind::sales: return "Sales";
        case Kind::sales_retail: return "Sales - Retail";
        case Kind::purchase: return "Purchase";
        case Kind::payment: return "Payment";
        case Kind::cash_payment: return "Cash Payment";
        case Kind::receipt: return "Receipt";
        case Kind::journal: return "Journal";
        case Kind::salary_journal: return "Salary Journal";
        case Kind::contra: return "Contra";
        case Kind::credit_note: return "Credit Note";
        case Kind::debit_note: return "Debit Note";
        case Kind::delivery_note: return "Delivery Note";
        case Kind::receipt_note: return "Receipt Note";
        case Kind::sales_order: return "Sales Order";
        case Kind::purchase_order: return "Purchase Order";
        case Kind::stock_journal: return "Stock Journal";
        case Kind::manufacturing: return "Manufacturing Journal";
        case Kind::memorandum: return "Memorandum";
    }
    return "Journal";
}

}  // namespace orvane::sim
