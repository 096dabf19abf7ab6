// The report views of a direct load: the statements of sql/02_reports.sql in the install
// folder (trial balance, profit and loss, balance sheet, ...), created anew after every swap.
//
// The views name the live tables only, so they keep working over whatever a later EXCHANGE
// TABLES swaps in; making them after the swap means that a view changed in the file reaches
// the database with the load that brings it, and that a first load into an empty database
// has the tables its views read.
#pragma once

#include <string_view>

#include "orvane/log/log.h"
#include "orvane/sinks/clickhouse/clickhouse.h"

namespace orvane::clickhouse {

// The reports file in the install folder's sql folder, beside 01_schema.sql.
inline constexpr std::string_view REPORTS_FILE = "02_reports.sql";

struct ReportsMade {
    int made = 0;    // statements that ran
    int failed = 0;  // statements that failed or were not tried
};

// Runs every statement of the reports file, in file order, and never fails: the load it
// belongs to has swapped its data in already, and the data is right without its reports.
// A file that cannot be read, or a statement that fails, is a warning line naming what was
// not created; once ClickHouse cannot be reached the rest is not tried.
ReportsMade create_reports(ClickHouse& ch, Log& log);

}  // namespace orvane::clickhouse
