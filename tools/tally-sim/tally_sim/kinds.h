// The kinds of voucher the books hold, and what Tally does with each: whether it posts to
// the ledgers and to stock, and the voucher type it is entered under.
#pragma once

#include <cstdint>

namespace orvane::sim {

// The kinds of voucher generated; each has its voucher type (possibly a type of the user's).
enum class Kind : std::uint8_t {
    sales,
    sales_retail,  // user type under Sales
    purchase,
    payment,
    cash_payment,  // user type under Payment
    receipt,
    journal,
    salary_journal,  // user type under Journal
    contra,
    credit_note,
    debit_note,
    delivery_note,
    receipt_note,
    sales_order,
    purchase_order,
    stock_journal,
    manufacturing,  // user type under Stock Journal
    memorandum,
};
inline constexpr int KIND_COUNT = 18;

// Whether Tally posts the voucher's ledger lines to the ledgers, and its item lines to stock.
bool posts_ledgers(Kind kind);
bool posts_stock(Kind kind);
// The name of the voucher type a kind is entered under.
const char* kind_type_name(Kind kind);

}  // namespace orvane::sim
