// The guards of the export run over what Tally returns, before any of it reaches the sink.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The most bytes one text value of a row may hold. Tally's longest values (narrations,
// addresses) are a few KB, so a value beyond this is damage or an attack, and would go on
// to fill a dump file, a ClickHouse column and every log that shows it.
constexpr std::size_t MAX_VALUE_BYTES = std::size_t{1} << 20;

// Throws SyncError "{table}: the {column} of {key column} {quoted key} holds N bytes, more
// than the 1 MB a value may hold; nothing loaded" for the first text value of `rows` beyond
// MAX_VALUE_BYTES ("{table}: the {column} {quoted value, cut} holds ..." when the key itself
// is too long). The key column names the object: its name, the voucher's GUID, the ledger or
// the stock item, whichever the table has first.
void check_value_sizes(std::string_view table_name, const Rows& rows);

// The company's period against its books: throws SyncError when it lies wholly outside them,
// since a full reload of such a period would replace every voucher the destination holds
// with none. `first` .. `to` is what the run asked for, `books_from` the books' first day and
// `end` their last date with data (nothing when Tally did not say).
void guard_period(Date first, Date to, Date books_from, std::optional<Date> end);

// The message for a company that Tally does not have open: "company {quoted} is not open in
// Tally", then the companies Tally has open, the closest in spelling first ("; open in
// Tally: 'Acme Traders', 'Ravi''s Stores'"), or "; Tally has no company open".
std::string not_open_message(const std::string& company, const std::vector<std::string>& open);

// `names` ordered by how close each is in spelling to `name` (fewest edits first, case and
// blanks at the ends not counted); names equally close keep their order.
std::vector<std::string> closest_first(const std::vector<std::string>& names, const std::string& name);

}  // namespace orvane
