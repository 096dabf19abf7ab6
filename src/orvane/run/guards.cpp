// The guards of the export run: what Tally returns is refused before anything of it reaches
// the sink when it is dated outside the request, repeats a GUID or belongs to another company.
#include "orvane/run/guards.h"

#include <unordered_set>

#include "orvane/tables/catalogue.h"
#include "orvane/text/quote.h"
#include "orvane/values/errors.h"

namespace orvane {

// The guards of one chunk of vouchers. They run before anything of the chunk is written, so
// a chunk that fails them leaves nothing in the sink.
void guard_chunk(const Rows& vouchers, const Period& period, GuidSet& seen,
                 const std::string& company_guid) {
    const Table& t = table("vouchers");
    const std::size_t date_at = t.index("date"), guid_at = t.index("guid");
    std::string range = period.first.iso() + " .. " + period.last.iso();
    for (const Row& row : vouchers) {
        Date date = std::get<Date>(row[date_at]);  // an unreadable date is 1970-01-01 and fails here
        if (date < period.first || date > period.last) {
            throw SyncError("Tally returned vouchers outside " + range + "; nothing loaded");
        }
    }
    std::unordered_set<std::string_view> chunk;
    chunk.reserve(vouchers.size());
    for (const Row& row : vouchers) {
        const std::string& guid = std::get<std::string>(row[guid_at]);
        if (!chunk.insert(guid).second || seen.contains(guid)) {
            throw SyncError("duplicate voucher GUIDs in " + range + "; nothing loaded");
        }
    }
    check_company("vouchers", vouchers, "guid", company_guid, "vouchers");
    for (const Row& row : vouchers) seen.insert(std::get<std::string>(row[guid_at]));
}

void check_value_sizes(std::string_view table_name, const Rows& rows) {
    const Table& t = table(table_name);
    std::size_t key = std::string_view::npos;
    for (std::string_view column : {"name", "voucher_guid", "guid", "ledger", "stock_item"}) {
        if ((key = t.index(column)) != std::string_view::npos) break;
    }
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto* text = std::get_if<std::string>(&row[i]);
            if (!text || text->size() <= MAX_VALUE_BYTES) continue;
            // The object by its key, or the value itself (cut) when the key is what is too long.
            std::string object;
            if (key == i) {
                object = " " + orvane::quoted(*text);
            } else if (key != std::string_view::npos) {
                object = " of " + std::string(t.columns[key].name) + " " +
                         orvane::quoted(std::get<std::string>(row[key]));
            }
            throw SyncError(std::string(table_name) + ": the " + std::string(t.columns[i].name) + object + " holds " +
                            std::to_string(text->size()) + " bytes, more than the " +
                            std::to_string(MAX_VALUE_BYTES >> 20) + " MB a value may hold; nothing loaded");
        }
    }
}

void check_company(std::string_view table_name, const Rows& rows, std::string_view guid_column,
                   const std::string& company_guid, std::string_view what) {
    if (rows.empty() || company_guid.empty()) return;
    std::size_t at = table(table_name).index(guid_column);
    for (const Row& row : rows) {
        const std::string& guid = std::get<std::string>(row[at]);
        if (guid.compare(0, company_guid.size(), company_guid) == 0) return;  // one match is enough
    }
    throw SyncError(std::string(what) + " returned by Tally do not belong to the company (GUID " +
                    shown_value(company_guid) + ")");
}

}  // namespace orvane
