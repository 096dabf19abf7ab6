// The guards of the export run: what Tally returns is refused before anything of it reaches
// the sink when it is dated outside the request, repeats a GUID or belongs to another company.
#include "orvane/run/guards.h"

#include <algorithm>
#include <unordered_set>

#include "orvane/tables/catalogue.h"
#include "orvane/text/quote.h"
#include "orvane/text/trim.h"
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

void guard_period(Date first, Date to, Date books_from, std::optional<Date> end) {
    const std::string asked = first.iso() + " .. " + to.iso();
    if (to < books_from) {
        throw SyncError("the period " + asked + " ends before the books begin on " + books_from.iso());
    }
    if (end && first > *end) {
        throw SyncError("the period " + asked + " begins after the last voucher, dated " + end->iso());
    }
    if (first > to) throw SyncError("the first date " + first.iso() + " is after the last date " + to.iso());
}

namespace {

// Lower-cased ASCII letters, blanks at the ends trimmed: "acme traders" for " ACME Traders".
std::string folded(const std::string& name) {
    std::string out(text::trim(name));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Levenshtein's distance over bytes: a letter outside ASCII counts as a few edits, which
// still ranks a near spelling first.
std::size_t edits(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<std::string> closest_first(const std::vector<std::string>& names, const std::string& name) {
    const std::string wanted = folded(name);
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const std::string& candidate : names) ranked.emplace_back(edits(folded(candidate), wanted), candidate);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [distance, candidate] : ranked) out.push_back(std::move(candidate));
    return out;
}

std::string not_open_message(const std::string& company, const std::vector<std::string>& open) {
    std::string message = "company " + quoted(company) + " is not open in Tally";
    if (open.empty()) return message + "; Tally has no company open";
    message += "; open in Tally: ";
    bool first = true;
    for (const std::string& name : closest_first(open, company)) {
        if (!first) message += ", ";
        message += quoted(name);
        first = false;
    }
    return message;
}

}  // namespace orvane
