// What the export run reads from Tally besides the vouchers.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/date.h"

namespace orvane {

class Tally;
struct TallyRetry;
namespace extract {
class Unread;
}

// The eleven master tables of one company, in the order of MASTER_TABLES.
struct MasterRows {
    std::array<Rows, 11> tables;
    Rows& rows(std::string_view table_name);
    const Rows& rows(std::string_view table_name) const;
};
// Values whose texts did not read are counted in `unread`.
MasterRows fetch_masters(Tally& tally, const std::string& company, Date books_from, Date to_date,
                         extract::Unread& unread);

// The companies loaded in the Tally at `url`, in Tally's order, each once. `attempts` as the
// Tally client's (1 for a quick look whether Tally is there); `on_retry` hears of every wait
// before another attempt.
std::vector<std::string> open_companies(const std::string& url, int timeout = 60, Clock& clock = system_clock(),
                                        int attempts = 3, const std::function<void(const TallyRetry&)>& on_retry = {});

// The company's last date with data; nothing when Tally does not give it or the request fails.
std::optional<Date> books_end(Tally& tally, const std::string& company);

}  // namespace orvane
