// A sink that only counts rows (orvane-export --dry-run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/sinks/sink.h"

namespace orvane {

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

}  // namespace orvane
