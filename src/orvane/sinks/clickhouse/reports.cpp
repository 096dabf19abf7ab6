/*
 * Runs the statements of the reports file one by one and turns failures into warnings and counts.
 * A failed statement does not stop the ones after it, but losing the connection does.
 * statement_name gives the warnings a short name for each statement.
 */
#include "orvane/sinks/clickhouse/reports.h"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/sinks/clickhouse/schema.h"

namespace orvane::clickhouse {

namespace {

// What a warning calls a statement: the view that "CREATE OR REPLACE VIEW {name}" makes, or
// the statement's first words.
std::string statement_name(const std::string& statement) {
    static constexpr std::string_view HEAD = "CREATE OR REPLACE VIEW ";
    if (statement.compare(0, HEAD.size(), HEAD) == 0) {
        std::size_t end = statement.find_first_of(" \t\r\n(", HEAD.size());
        return "view " + statement.substr(HEAD.size(), end == std::string::npos ? end : end - HEAD.size());
    }
    // Takes the first line, cut at 60 characters; without a line break `end` is npos and the 60
    // applies. The dots show that something was left out.
    std::size_t end = statement.find('\n');
    std::string head = statement.substr(0, std::min<std::size_t>(end, 60));
    return "statement \"" + head + (head.size() < statement.size() ? "...\"" : "\"");
}

}  // namespace

ReportsMade create_reports(ClickHouse& ch, Log& log) {
    ReportsMade result;
    std::vector<std::string> statements;
    try {
        statements = schema_statements(std::string(REPORTS_FILE));
    } catch (const std::system_error& e) {
        log.warning("the report views were not created: %s", e.what());
        return result;
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
        try {
            ch.execute(statements[i]);
            ++result.made;
        } catch (const ClickHouseUnreachable& e) {
            // Counts this statement and all after it: of 10 statements, losing the server at index
            // 3 gives 3 made and, if none failed earlier, 7 failed.
            result.failed += static_cast<int>(statements.size() - i);
            log.warning("the report views were not created from the %s on: %s", statement_name(statements[i]).c_str(),
                        e.what());
            break;
        } catch (const std::exception& e) {
            ++result.failed;
            log.warning("the report %s was not created: %s", statement_name(statements[i]).c_str(), e.what());
        }
    }
    if (result.failed == 0) {
        log.info("report views created: %d statements of %s", result.made, std::string(REPORTS_FILE).c_str());
    }
    return result;
}

}  // namespace orvane::clickhouse
