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
#include "orvane/sinks/clickhouse/swap.h"
#include "orvane/sinks/sink.h"

namespace orvane {

class ClickHouseSink final : public Sink {
public:
    // Sends nothing. With `salary_lists` off the derived tables are not touched at all.
    ClickHouseSink(ClickHouse& ch, Log& log, bool salary_lists = true);

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    void finish() override;
    void abort(const std::string& message) override;

    // Drops every work table (as abort does), for a caller that gives up on a load it did not
    // run itself.
    void drop_work_tables();

private:
    std::int64_t count(const std::string& sql);

    ClickHouse& ch_;
    Log& log_;
    clickhouse::LoadLock lock_;
    clickhouse::TableSwap swap_;
    // begin got past finishing an earlier load's swap: the work tables are this run's.
    bool own_work_tables_ = false;
    std::vector<std::string> derived_;
    std::map<std::string, std::int64_t, std::less<>> rows_;
    std::map<std::string, std::int64_t, std::less<>> staged_;
};

}  // namespace orvane
