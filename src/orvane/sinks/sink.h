// Where an export run's rows go. The run calls a sink in this order: begin once; per
// company begin_company, any number of write calls, then exactly one of commit_company and
// keep_company; with a company filter, loaded_companies once and keep_company for each loaded
// company outside the run; check_report once; finish once. A run that fails calls neither finish nor abort: its
// caller aborts the sink. Any operation may throw to end the run (that is also how a run is
// cancelled).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/sinks/run_events.h"
#include "orvane/tables/catalogue.h"

namespace orvane {

class HeldData;

class Sink {
public:
    virtual ~Sink() = default;
    // Prepares a new run.
    virtual void begin() = 0;
    // Everything written until commit_company or keep_company belongs to this company.
    virtual void begin_company(const std::string& company) = 0;
    // Rows of one table (of TABLES) of the current company, possibly none; called many times per table.
    virtual void write(std::string_view table, const Rows& rows) = 0;
    // The rows written since begin_company become part of the new data.
    virtual void commit_company(const std::string& company) = 0;
    // Drops what was written for the company in this run and carries its data of the last
    // successful run into the new data; returns the number of vouchers so kept. Also called
    // for companies without begin_company in this run.
    virtual std::int64_t keep_company(const std::string& company) = 0;
    // The companies whose data the destination holds now.
    virtual std::vector<std::string> loaded_companies() = 0;
    // Every company the destination holds now (the last successful run's) with its number
    // of vouchers, for the run's warnings before it replaces a company's vouchers with none
    // or drops a company; nothing when the destination cannot tell without a request of its
    // own (the upload server). Wrappers pass it on.
    virtual std::optional<std::vector<std::pair<std::string, std::int64_t>>> held_vouchers() { return std::nullopt; }
    // The run's check report, each line beginning with its company's name and ": ";
    // `passed` when every company was exported and passed all its checks. By default it goes
    // to the run's log as log_check_report writes it; a sink that wraps another passes it on,
    // and a caller that shows the report by other means takes it here instead.
    virtual void check_report(const std::vector<std::string>& lines, bool passed, Log& log);
    // How the run is getting on (run_events.h); by default nobody listens. A sink that wraps
    // another passes it on.
    virtual void run_event(const RunEvent&) {}
    // The new data replaces the old as a whole.
    virtual void finish() = 0;
    // Drops the new data; the destination keeps its old data. `message` may be empty.
    virtual void abort(const std::string& message) = 0;

    // What the destination holds, for incremental runs (held_data.h); null when it holds
    // nothing it could carry over (every company is then read in full). Wrappers pass it on.
    virtual HeldData* held_data() { return nullptr; }
    // Why the destination cannot take an incremental run at all (the run then fails before it
    // begins, with this message); nothing when it can. Wrappers pass it on.
    virtual std::optional<std::string> incremental_refused() { return std::nullopt; }
};

// The check report in a log: a line each, "check: " and the line, at INFO when the run
// passed, else at WARNING.
void log_check_report(Log& log, const std::vector<std::string>& lines, bool passed);

}  // namespace orvane
