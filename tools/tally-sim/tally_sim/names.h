// What the generated books are made of: Tally's predefined groups and voucher types, the
// states of the parties, and the pools of names that masters and vouchers are drawn from.
// Every company draws from the same pools, so the same seed gives the same books anywhere.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "orvane/values/date.h"

namespace orvane::sim {

// One row of the table of predefined groups. The pointers refer to string literals, which live as
// long as the program, so rows can be copied freely. In the table the three flags are set only in
// rows with an empty parent: Sundry Debtors has none of them, while its parent Current Assets has
// `positive`. Code that wants the flags of a sub-group has to look them up in the parent's row.
struct PredefinedGroup {
    const char* name;
    // The link is by text, so it must match the name of another row letter for letter. In the
    // table the rows without a parent come first, so a single pass meets every parent before its
    // sub-groups.
    const char* parent;  // "" for a group under Primary
    bool revenue, positive, gross_profit;
};

// Tally's 28 predefined groups. Sub-groups carry the flags of their primary group.
inline constexpr PredefinedGroup PREDEFINED_GROUPS[] = {
    {"Branch / Divisions", "", false, false, false},
    {"Capital Account", "", false, false, false},
    {"Current Assets", "", false, true, false},
    {"Current Liabilities", "", false, false, false},
    {"Direct Expenses", "", true, true, true},
    {"Direct Incomes", "", true, false, true},
    {"Fixed Assets", "", false, true, false},
    {"Indirect Expenses", "", true, true, false},
    {"Indirect Incomes", "", true, false, false},
    {"Investments", "", false, true, false},
    {"Loans (Liability)", "", false, false, false},
    {"Misc. Expenses (ASSET)", "", false, true, false},
    {"Purchase Accounts", "", true, true, true},
    {"Sales Accounts", "", true, false, true},
    {"Suspense A/c", "", false, false, false},
    {"Bank Accounts", "Current Assets", false, false, false},
    {"Bank OD A/c", "Loans (Liability)", false, false, false},
    {"Cash-in-Hand", "Current Assets", false, false, false},
    {"Deposits (Asset)", "Current Assets", false, false, false},
    {"Duties & Taxes", "Current Liabilities", false, false, false},
    {"Loans & Advances (Asset)", "Current Assets", false, false, false},
    {"Provisions", "Current Liabilities", false, false, false},
    {"Reserves & Surplus", "Capital Account", false, false, false},
    {"Secured Loans", "Loans (Liability)", false, false, false},
    {"Stock-in-Hand", "Current Assets", false, false, false},
    {"Sundry Creditors", "Current Liabilities", false, false, false},
    {"Sundry Debtors", "Current Assets", false, false, false},
    {"Unsecured Loans", "Loans (Liability)", false, false, false},
};

// Groups of the user's, beneath the predefined ones; one goes two levels down.
inline constexpr std::pair<const char*, const char*> USER_GROUPS[] = {
    {"Sundry Debtors - North", "Sundry Debtors"},
    {"Sundry Debtors - South", "Sundry Debtors"},
    {"Bengaluru Retailers", "Sundry Debtors - South"},
    {"Local Suppliers", "Sundry Creditors"},
    {"Office Expenses", "Indirect Expenses"},
    {"Salaries & Wages", "Indirect Expenses"},
    {"Factory Expenses", "Direct Expenses"},
};

// Names are enough here, because a predefined type counts as its own parent (see VoucherType in
// masters.h).
inline constexpr const char* PREDEFINED_VOUCHER_TYPES[] = {
    "Attendance",    "Contra",        "Credit Note",       "Debit Note",         "Delivery Note",
    "Job Work In Order", "Job Work Out Order", "Journal",   "Material In",        "Material Out",
    "Memorandum",    "Payment",       "Payroll",           "Physical Stock",     "Purchase",
    "Purchase Order", "Receipt",      "Receipt Note",      "Rejections In",      "Rejections Out",
    "Reversing Journal", "Sales",     "Sales Order",       "Stock Journal",
};

// The code is text so that Delhi keeps its leading zero ("07"); a GSTIN starts with these two
// digits. The prefix holds the first three of a pincode's six digits, so three more must follow
// it.
struct StateInfo {
    const char* name;
    const char* code;
    const char* pin_prefix;
};
inline constexpr StateInfo STATES[] = {
    {"Karnataka", "29", "560"},  {"Maharashtra", "27", "400"}, {"Tamil Nadu", "33", "600"},
    {"Delhi", "07", "110"},      {"Gujarat", "24", "380"},     {"Kerala", "32", "682"},
    {"Telangana", "36", "500"},  {"West Bengal", "19", "700"},
};
// Counted by the compiler, so it follows the table when a state is added. With the eight rows
// above, valid indexes run from 0 to 7.
inline constexpr int STATE_COUNT = sizeof(STATES) / sizeof(STATES[0]);

// Options::companies may exceed the four names here, so an index into this pool has to be bounded
// first. Some names hold & or é: XML output must escape the one and encode the other.
inline constexpr const char* DEFAULT_COMPANIES[] = {
    "Orvane Demo Traders", "Sharma & Sons", "Café Corner Pvt Ltd", "Lakshmi Textiles",
};

// The 24 first parts and the 12 last parts make 288 different pairs. As 12 divides 24, stepping
// through both lists with one shared index would give just 24 of them.
inline constexpr const char* PARTY_FIRST[] = {
    "Sri Lakshmi", "Kumar", "Ganesh", "Balaji", "Sai", "Venkatesh", "Mahalaxmi", "Shree",
    "Annapurna", "Krishna", "Om", "Jai Hind", "Navya", "Royal", "Metro", "Southern",
    "Deccan", "Green Leaf", "Sunrise", "Café Mocha", "Patel", "Reddy", "Iyer", "Nair",
};
inline constexpr const char* PARTY_LAST[] = {
    "Traders", "& Co.", "Enterprises", "Agencies", "Stores", "Distributors", "Industries",
    "Suppliers", "Marketing", "Retail", "Wholesale", "Exports",
};
// These 24 names and the 6 in RAW_NAMES make 30, fewer than the default of 40 stock items in
// Options, so names from the pools alone cannot all be different.
inline constexpr const char* ITEM_NAMES[] = {
    "Steel Bolt M8",      "Hex Nut M8",        "Copper Wire 1.5mm",  "PVC Pipe 20mm",
    "LED Bulb 9W",        "Ceiling Fan 48in",  "Switch Board 6A",    "MCB 16A",
    "Nuts & Bolts Kit",   "Paint Primer",      "Crème Polish 500ml", "Drill Machine",
    "Hammer 500g",        "Measuring Tape 5m", "Cable Tie 200mm",    "Extension Cord",
    "Water Tank 500L",    "Door Hinge 4in",    "Padlock 50mm",       "Wall Putty",
    "Cement Bag",         "Sand Paper",        "Adhesive Tape",      "Safety Gloves",
};
inline constexpr const char* RAW_NAMES[] = {
    "Mild Steel Sheet", "Copper Rod", "Aluminium Ingot", "Plastic Granules", "Zinc Powder",
    "Brass Scrap",
};
inline constexpr const char* EXPENSE_NAMES[] = {
    "Rent", "Electricity Charges", "Telephone Charges", "Printing & Stationery", "Conveyance",
    "Repairs & Maintenance", "Staff Welfare", "Internet Charges", "Courier Charges",
    "Advertisement",
};
inline constexpr const char* SALESMEN[] = {"Ravi", "Priya", "Arjun", "Meena", "Suresh"};
inline constexpr const char* TRANSPORTERS[] = {"VRL Logistics", "Gati", "Safexpress", "own vehicle"};

// A date's year and month as YYMM, as voucher numbers and batch names carry them.
inline std::string yymm(Date d) {
    char buf[16];
    // Both parts are padded to two digits: April 2024 gives 2404 and January 2005 gives 0501.
    // Within one century the results sort as text in date order.
    std::snprintf(buf, sizeof buf, "%02d%02d", d.year % 100, d.month);
    return buf;
}

}  // namespace orvane::sim
