/*
 * Adds up row counts per table and drops the rows themselves; tables are found by a linear search
 * that keeps first-write order.
 */
#include "orvane/run/dry_run_sink.h"

#include <algorithm>

namespace orvane {

void DryRunSink::write(std::string_view table_name, const Rows& written) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& entry) { return entry.first == table_name; });
    // A first write without rows still lists the table, with 0.
    if (it == rows.end()) {
        rows.emplace_back(std::string(table_name), 0);
        // emplace_back may move the elements, so the iterator is taken anew.
        it = rows.end() - 1;
    }
    it->second += static_cast<std::int64_t>(written.size());
}

std::int64_t DryRunSink::count(std::string_view table_name) const {
    for (const auto& [name, n] : rows) {
        if (name == table_name) return n;
    }
    return 0;
}

}  // namespace orvane
