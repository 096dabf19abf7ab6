// The parts of one company's export that a full reload and an incremental run share (not
// part of the interface of run/): the company read from Tally up to its masters, the
// month-end closing stock, the month's log line and the `companies` row.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orvane/checks/checks.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/row_checks.h"
#include "orvane/extract/vouchers.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/run/tally_reads.h"
#include "orvane/sinks/sink.h"
#include "orvane/values/date.h"

namespace orvane {

class Settings;
class Tally;

namespace detail {

// A company read up to its masters: what both ways of reading its vouchers start from.
struct CompanyHead {
    std::string company;
    std::string shown;  // the name as log lines and messages show it (a name from Tally may be of any length)
    extract::CompanyInfo info;
    Date first, last;  // the export's period
    MasterRows masters;
    extract::TypeMapping base_types;
};

// The company record, its books end and its masters, with their log lines. Throws SyncError
// for a company that is not open or returns no ledgers or ledgers of another company. The
// masters' values whose texts did not read are counted in `unread`.
CompanyHead read_head(const Settings& settings, Tally& tally, Log& log, const std::string& company,
                      std::optional<Date> from_date, Date to_date, extract::Unread& unread, Clock& clock);
// Every row goes to the sink through here: a value too long for any table stops the company
// before any of it is written.
void write(Sink& sink, std::string_view table_name, const Rows& rows);

// The eleven master tables, in the order of MASTER_TABLES (an empty one too).
void write_masters(Sink& sink, const CompanyHead& head);

// What one month of vouchers came to, for its log line.
struct MonthCounts {
    std::array<std::int64_t, 6> rows{};  // rows per voucher table
    std::map<std::string, std::int64_t> statistics;
    std::int64_t bytes = 0;
    double waited = 0;
    void add(const extract::VoucherRows& chunk);
    void add_read(const Tally& tally);  // the last stream's bytes and waiting
};
// ", name n" for every statistic, in code point order of the names.
std::string statistics_text(const std::map<std::string, std::int64_t>& statistics);
std::string month_text(Date day);

// The month-end closing stock of `month`: read from Tally, written, given to the checks and
// logged; its values whose texts did not read are counted in `unread`.
void closing_stock(Tally& tally, Sink& sink, Checks& checks, Log& log, const CompanyHead& head, const Period& month,
                   extract::Unread& unread, Clock& clock);

// The `companies` row of the export, made now.
Row companies_row(const CompanyHead& head, Clock& clock);

// The check report over the masters, as both ways end.
CheckReport report(const Checks& checks, const CompanyHead& head);

}  // namespace detail
}  // namespace orvane
