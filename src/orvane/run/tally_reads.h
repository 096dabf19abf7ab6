// What the export run reads from Tally besides the vouchers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/date.h"

namespace orvane {

class Tally;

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

}  // namespace orvane
