// The full-reload sink of a direct load into ClickHouse.
//
// Every table {t} of TABLES gets two work tables for the run: {t}_stage holds the rows of
// the company being exported, {t}_new collects the new data set company by company. A
// company's rows reach {t}_new only once every stage count matches what was inserted; a
// company that could not be read gets its rows of the live tables copied instead. At the
// end every {t}_new count is checked, the salary lists are derived from the _new tables,
// and each {t}_new is swapped with its live table by EXCHANGE TABLES. Until the swaps,
// readers see the previous data; a run that fails before them leaves it untouched. Once the
// first table is swapped in the load is committed and its swap rolls forward (swap.h): a
// swap that cannot finish is finished by the next run's begin, before anything else.
// After the swap the report views of sql/02_reports.sql are created over the live tables
// (reports.h).
//
// One run at a time loads into a database: begin takes the database's lock (load_lock.h)
// before it touches any table, and fails at once when another run holds it.
//
// The table definitions come from the schema statements file sql/01_schema.sql in the
// install folder, which the sink reads but does not supply. Every company name and table
// name reaches SQL only through quote().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/load_lock.h"
#include "orvane/sinks/held_data.h"
#include "orvane/sinks/clickhouse/swap.h"
#include "orvane/sinks/sink.h"

namespace orvane {

// The table beside the row tables that records each company's CompanyState (held_data.h),
// loaded and swapped with them; and the sink's own work table of the voucher GUIDs an
// incremental company replaces.
inline constexpr std::string_view LOAD_STATE = "load_state";
inline constexpr std::string_view REPLACED_VOUCHERS = "replaced_vouchers_stage";

class ClickHouseSink final : public Sink, public HeldData {
public:
    // Sends nothing. With `salary_lists` off the derived tables are not touched at all.
    ClickHouseSink(ClickHouse& ch, Log& log, bool salary_lists = true);

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> held_vouchers() override;
    void finish() override;
    void abort(const std::string& message) override;
    HeldData* held_data() override { return this; }

    // What the live tables hold (held.cpp).
    Rows rows(const std::string& company, std::string_view table) override;
    std::optional<CompanyState> state(const std::string& company) override;
    void vouchers(const std::string& company, const std::function<void(const HeldVoucher&)>& each) override;
    std::vector<std::pair<std::string, std::string>> base_types(const std::string& company) override;
    std::array<Rows, 6> voucher_rows(const std::string& company, const std::vector<std::string>& guids) override;
    CarriedRows carry(const std::string& company, const std::vector<std::string>& except, Date closing_before) override;
    void discard(const std::string& company) override;
    void record(const std::string& company, const CompanyState& state) override;

    // Drops every work table (as abort does), for a caller that gives up on a load it did not
    // run itself.
    void drop_work_tables();

private:
    std::int64_t count(const std::string& sql);
    // The columns `live` and `work` share, in the live table's order, back-quoted and joined by ", ".
    std::string shared_columns(const std::string& live, const std::string& work);
    // Fills the work table of replaced voucher GUIDs with `guids`.
    void load_replaced(const std::vector<std::string>& guids);

    ClickHouse& ch_;
    Log& log_;
    clickhouse::LoadLock lock_;
    clickhouse::TableSwap swap_;
    // begin got past finishing an earlier load's swap: the work tables are this run's.
    bool own_work_tables_ = false;
    std::vector<std::string> derived_;
    std::map<std::string, std::int64_t, std::less<>> rows_;
    std::map<std::string, std::int64_t, std::less<>> staged_;
    std::optional<CompanyState> pending_state_;  // recorded for the current company
};

}  // namespace orvane
