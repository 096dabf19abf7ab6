// The export run: reads every selected company's books from Tally and hands them, table by
// table, to a sink that loads them as a full reload. A company that cannot be read keeps its
// data of the last successful run; a run in which no company could be read changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/checks/checks.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/platform/memory.h"
#include "orvane/sinks/sink.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/date.h"
#include "orvane/values/errors.h"

namespace orvane {

class Tally;
class Settings;

// ---------------------------------------------------------------------------
// Results.

struct RunResult {
    // The check report, every line beginning with its company's name and ": ".
    std::vector<std::string> lines;
    // True when every company was exported and all its checks passed.
    bool ok = true;
    // Companies whose export failed and which kept their data of the last run, in run order.
    std::vector<std::string> kept;
};

// "partial" when a company was kept, else "ok" or "checks_failed".
const char* run_status(bool ok, const std::vector<std::string>& kept);

// ---------------------------------------------------------------------------
// A sink that only counts rows: table name to rows written, in the order in which tables
// were first written.

class DryRunSink final : public Sink {
public:
    std::vector<std::pair<std::string, std::int64_t>> rows;

    void begin() override {}
    void begin_company(const std::string&) override {}
    void write(std::string_view table, const Rows& written) override;
    void commit_company(const std::string&) override {}
    std::int64_t keep_company(const std::string&) override { return 0; }
    std::vector<std::string> loaded_companies() override { return {}; }
    void finish() override {}
    void abort(const std::string&) override {}

    // The count of one table (0 when never written).
    std::int64_t count(std::string_view table) const;
};

// ---------------------------------------------------------------------------
// The run.

// `from_date` overrides the settings' first date; `to_date` is the last date (today when
// absent); a non-empty `only` limits the run to those configured companies. Retry waits and
// times go through `clock`. Throws SyncError before anything reaches the sink when the
// settings list no company or `only` names one they do not list, and SyncError "no company
// could be exported; nothing swapped in" when every company failed. Any failure other than
// a TallyError or SyncError of one company leaves at once; the caller aborts the sink.
RunResult run(const Settings& settings, Sink& sink, Log& log, std::optional<Date> from_date = std::nullopt,
              std::optional<Date> to_date = std::nullopt, const std::vector<std::string>& only = {},
              Clock& clock = system_clock());

// One company, between the sink's begin_company and commit_company (which `run` calls).
// Returns its check report, lines without the company prefix.
CheckReport export_company(const Settings& settings, Sink& sink, Log& log, const std::string& company,
                           std::optional<Date> from_date, Date to_date, Clock& clock = system_clock());

// The eleven master tables of one company, in the order of MASTER_TABLES.
struct MasterRows {
    std::array<Rows, 11> tables;
    Rows& rows(std::string_view table_name);
    const Rows& rows(std::string_view table_name) const;
};
MasterRows fetch_masters(Tally& tally, const std::string& company, Date books_from, Date to_date);

// The companies loaded in the Tally at `url`, in Tally's order, each once.
std::vector<std::string> open_companies(const std::string& url, int timeout = 60, Clock& clock = system_clock());

// The company's last date with data; nothing when Tally does not give it or the request fails.
std::optional<Date> books_end(Tally& tally, const std::string& company);

// Throws SyncError "{what} returned by Tally do not belong to the company (GUID {guid})" when
// `rows` (of `table_name`) are not empty and none has a `guid_column` value that begins with
// the company's GUID. An empty company GUID lets every row pass.
void check_company(std::string_view table_name, const Rows& rows, std::string_view guid_column,
                   const std::string& company_guid, std::string_view what);

// A company name as it stands in messages: in single quotes; in double quotes when it holds
// a single quote and no double quote; with both, in single quotes with \' inside. Backslashes
// are doubled and unprintable characters escaped (\t, \n, \r, \xHH). Call it as
// orvane::quoted: with a std::string argument, lookup also finds std::quoted.
std::string quoted(std::string_view name);

}  // namespace orvane
