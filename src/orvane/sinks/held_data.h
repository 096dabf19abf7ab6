// What an incremental run reads back from a destination and asks it to carry over: the rows
// the last successful run left there for a company, the record kept beside them, and the
// carrying of the unchanged voucher rows into the new data (through the same staging and
// swap as everything else, so readers see the old data until the end and a failed run
// changes nothing). A Sink offers it through held_data() (sink.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/tables/catalogue.h"
#include "orvane/tables/row_sums.h"
#include "orvane/values/date.h"

namespace orvane {

// Recorded beside a company's rows by every run that writes them, and carried with them when
// the company is kept.
struct CompanyState {
    // The version of the rules that turned Tally's answers into these rows: rows of other
    // rules cannot be carried into a load that a full reload would build differently.
    std::int64_t row_rules = 0;
    // Bytes read from Tally by the company's last full reload; 0 when not known.
    std::int64_t full_reload_bytes = 0;
    friend bool operator==(const CompanyState&, const CompanyState&) = default;
};

// One voucher the destination holds, as handed to HeldData::vouchers (views valid during
// the call).
struct HeldVoucher {
    std::string_view guid;
    std::int64_t alter_id = 0;
    Date date;
};

// The rows carried for a company: how many of each table per month (the month's first day:
// the voucher tables by their `date`, stock_item_monthly_closing by its `as_of`), and the
// sums the consistency checks take of them.
struct CarriedRows {
    std::map<std::string, std::map<Date, std::int64_t>, std::less<>> by_month;
    RowSums sums;

    std::int64_t count(std::string_view table) const {
        std::int64_t n = 0;
        if (auto it = by_month.find(table); it != by_month.end()) {
            for (const auto& [month, rows] : it->second) n += rows;
        }
        return n;
    }
    std::int64_t count(std::string_view table, Date month) const {
        auto it = by_month.find(table);
        if (it == by_month.end()) return 0;
        auto m = it->second.find(month);
        return m == it->second.end() ? 0 : m->second;
    }
};

class HeldData {
public:
    virtual ~HeldData() = default;

    // The company's rows of `table` that the destination holds (the last successful run's),
    // in its order. For `companies`, the master tables and stock_item_monthly_closing.
    virtual Rows rows(const std::string& company, std::string_view table) = 0;
    // What was recorded beside them; nothing when nothing was.
    virtual std::optional<CompanyState> state(const std::string& company) = 0;
    // Every voucher held for the company, in no particular order.
    virtual void vouchers(const std::string& company, const std::function<void(const HeldVoucher&)>& each) = 0;
    // The distinct pairs (voucher_type, base_voucher_type) of the company's held vouchers.
    virtual std::vector<std::pair<std::string, std::string>> base_types(const std::string& company) = 0;
    // The held rows of the six voucher tables (VOUCHER_TABLES order) of these vouchers, each
    // table in the destination's order.
    virtual std::array<Rows, 6> voucher_rows(const std::string& company, const std::vector<std::string>& guids) = 0;

    // For the current company (between begin_company and commit_company): carries its held
    // rows of the six voucher tables into the new data, except those of the vouchers in
    // `except`, and its held stock_item_monthly_closing rows dated before `closing_before`.
    // Called at most once per company, before its voucher rows are written. The carried rows
    // are part of the company's rows from then on: commit_company commits them, keep_company
    // and discard drop them. A sink whose rows have an order (files) places them among the
    // rows written for the company in date order: what is written for a span of days goes
    // after the carried rows dated before it (the run never writes rows for a day whose held
    // rows it carries).
    virtual CarriedRows carry(const std::string& company, const std::vector<std::string>& except, Date closing_before) = 0;
    // Drops everything written and carried for the current company since begin_company; the
    // company stays begun, to be written again (a full reload after an incremental attempt).
    virtual void discard(const std::string& company) = 0;
    // Records `state` beside the current company's rows; committed with them.
    virtual void record(const std::string& company, const CompanyState& state) = 0;
};

}  // namespace orvane
