// Reading rows back from JSON lines: the inverse of json_lines, for programs that take rows
// from outside (the upload server). A line must be one JSON object whose members are the
// table's columns in catalogue order, each holding a value of its column's kind; the row
// read back encodes to the same line json_lines would write for it.
#pragma once

#include <string_view>

#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"

namespace orvane::json {

// A line that is not a row of its table. The message names the column and what was
// expected, never the value found: rows reach logs and answers only as counts.
class RowError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "RowError"; }
};

// One row of `table` from one JSON object. Texts as they are; dates "YYYY-MM-DD"; date-times
// "YYYY-MM-DD HH:MM:SS"; money and 2-place decimals rounded to 2 places, 4-place decimals to
// 4 (a number written as a double reads back as the decimal it was made from); whole numbers
// as integers; flags 0 or 1. Throws RowError for anything else.
Row read_row(const Table& table, std::string_view line);

}  // namespace orvane::json
