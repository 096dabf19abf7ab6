// Rows for tests of the sinks: any table's row with chosen columns set and the others at
// the empty values of their kind, a small company with rows in most tables, and a row's JSON
// line to compare with what a sink sent.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvane/tables/catalogue.h"

namespace orvane::testing {

// A row of `table` for `company` with the given columns set (text values; numbers, dates
// and decimals are read from the text). Other columns: "", 0, 0.00 / 0.0000, 1970-01-01.
Row table_row(std::string_view table, const std::string& company,
              const std::vector<std::pair<std::string, std::string>>& values = {});

// Rows of every table of TABLES for one company; `variant` changes names and amounts so two
// runs of the same company differ. voucher_cost_allocations stays empty.
std::map<std::string, Rows, std::less<>> company_rows(const std::string& company, int variant = 0);

// One row as its line of JSON lines (the batch of that row alone).
std::string json_row(const Table& table, const Row& row);

}  // namespace orvane::testing
