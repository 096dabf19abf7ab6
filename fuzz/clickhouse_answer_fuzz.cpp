// The direct load's readers of ClickHouse's answers: the summary of an error body (which must
// never quote more than a code and a name of it), TabSeparated rows with their escapes, whole
// numbers, and the holder a lock table's comment names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/sinks/clickhouse/answer.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/load_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string summary = orvane::ClickHouse::error_summary(body);
    // "Code {digits}", a name of capitals, digits and "_", both, or the fixed text.
    if (summary != "no error code in the response") {
        for (char c : summary) {
            bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == 'o' ||
                           c == 'd' || c == 'e';
            if (!allowed) std::abort();
        }
    }
    for (const auto& row : orvane::clickhouse::tab_separated_rows(body)) {
        for (const auto& value : row) (void)orvane::clickhouse::whole_number(value);
    }
    (void)orvane::clickhouse::whole_number(body);
    (void)orvane::clickhouse::read_holder(body);
    return 0;
}
