// The guards of the export run over what Tally returns, before any of it reaches the sink.
#pragma once

#include <string>
#include <string_view>

#include "orvane/run/guid_set.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/date.h"

namespace orvane {

// One chunk of vouchers, requested for `period`: throws SyncError when a voucher is dated
// outside the period, when a GUID repeats within the chunk or one of an earlier chunk (held
// in `seen`), or when the vouchers belong to another company; else adds the chunk's GUIDs
// to `seen`. It runs before anything of the chunk is written, so a chunk that fails it
// leaves nothing in the sink.
void guard_chunk(const Rows& vouchers, const Period& period, GuidSet& seen, const std::string& company_guid);

// Throws SyncError "{what} returned by Tally do not belong to the company (GUID {guid})" when
// `rows` (of `table_name`) are not empty and none has a `guid_column` value that begins with
// the company's GUID. An empty company GUID lets every row pass.
void check_company(std::string_view table_name, const Rows& rows, std::string_view guid_column,
                   const std::string& company_guid, std::string_view what);

}  // namespace orvane
