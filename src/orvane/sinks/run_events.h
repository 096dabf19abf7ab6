// What an export run tells while it works, for whoever shows it (orvane-export's progress
// line, its summary and its --json report). The run hands each event to its sink
// (Sink::run_event), where a wrapper that shows progress takes it; the month lines of the log
// are written from the same numbers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane/values/date.h"

namespace orvane {

// The run begins: its companies in order and the dates it was given.
struct RunStarted {
    std::vector<std::string> companies;
    std::optional<Date> from;  // nothing: each company's first date (or the settings' one)
    Date to;
};

// One company's period is known (after its masters), just before its months are read.
struct CompanyPeriod {
    std::string company;
    Date books_from;
    Date first;
    Date last;
    std::vector<Period> months;  // in order; empty when there is nothing to read
};

// One month of a company's vouchers has been read and written.
struct MonthRead {
    std::string company;
    Period month;
    int index = 0;  // 1 for the company's first month
    int count = 0;  // the company's months
    std::int64_t vouchers = 0;
    std::int64_t ledger_lines = 0;
    std::int64_t item_lines = 0;
    // The extraction's counters of the month that occurred (name to count, by code point).
    std::map<std::string, std::int64_t> statistics;
    std::int64_t bytes = 0;  // of Tally's voucher answers
    double waited = 0.0;     // seconds spent waiting for Tally
    double seconds = 0.0;    // the month's whole time
    std::int64_t peak_memory_mb = 0;
};

// A Tally request failed and is about to be tried again.
struct TallyRetrying {
    std::string company;  // empty outside a company
    std::string url;
    int attempt = 0;   // the attempt that comes next
    int attempts = 0;  // of this many
    double wait = 0.0; // seconds until it
    std::string reason;
};

// A company could not be read and keeps its data of the last run.
struct CompanyKept {
    std::string company;
    std::string reason;             // "{kind}: {message}"
    std::string unreachable_tally;  // the address of its Tally when that did not answer at all
};

// Rows of the company carried over inside the destination from the last run (an incremental
// reading): they are the company's rows as much as those written, but never pass through the
// sink's write.
struct RowsCarried {
    std::string company;
    std::map<std::string, std::int64_t> rows;  // table to count
};

// What was written and carried of the company so far is gone (an incremental attempt given up
// for a reading in full, which writes it all anew).
struct CompanyRowsDropped {
    std::string company;
};

using RunEvent =
    std::variant<RunStarted, CompanyPeriod, MonthRead, TallyRetrying, CompanyKept, RowsCarried, CompanyRowsDropped>;

}  // namespace orvane
