// The body of one rows request as the upload sink sends it, for tests that compare or send one.
#pragma once

#include <string>
#include <string_view>

#include "orvane/json/writer.h"
#include "orvane/sinks/upload/batch.h"
#include "orvane/tables/catalogue.h"

namespace orvane::testing {

// json_lines of the rows, gzip-compressed at GZIP_LEVEL.
inline std::string gzip_rows(std::string_view table, const Rows& rows) { return gzip(json_lines(table, rows), GZIP_LEVEL); }

}  // namespace orvane::testing
