// What the live tables hold, read back for an incremental run, and the carrying of a
// company's unchanged voucher rows into its stage tables: statements that ClickHouse runs on
// its own data (INSERT ... SELECT ... NOT IN the work table of replaced GUIDs), so that
// unchanged rows never cross the network. Every company name reaches SQL through quote().
#include <cstdio>
#include <set>

#include "orvane/json/writer.h"
#include "orvane/sinks/clickhouse/answer.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"

namespace orvane {

namespace {

// Rows read per request of the held vouchers, so that no answer grows with the books.
constexpr int VOUCHER_PAGE = 100000;

// Backquotes each column name and joins them in the order of `t.columns`, as in "`guid`, `date`".
// row_of reads an answer by position against that same order, so each SELECT whose rows go to
// row_of has to take its column list from here.
std::string catalogue_columns(const Table& t) {
    std::string out;
    for (const Column& c : t.columns) {
        if (!out.empty()) out += ", ";
        out += '`';
        out += c.name;
        out += '`';
    }
    return out;
}

// Being [[noreturn]], this lets callers use an optional right after testing it, with no further
// branch. The message names the table and column but not the value that failed.
[[noreturn]] void unreadable(std::string_view table, std::string_view column) {
    throw ClickHouseError("ClickHouse answered a value of " + std::string(table) + "." + std::string(column) +
                          " that does not read as its kind");
}

// `places` is the scale of the result whatever the answer carried: callers pass 2 for amounts and
// 4 for quantities. Text that does not parse throws and is not taken as zero.
Decimal decimal_of(std::string_view text, int places, std::string_view table, std::string_view column) {
    std::optional<Decimal> d = Decimal::parse(text);
    if (!d) unreadable(table, column);
    return d->rounded(places);
}

Date date_of(std::string_view text, std::string_view table, std::string_view column) {
    std::optional<Date> d = Date::parse_iso(text);
    if (!d) unreadable(table, column);
    return *d;
}

// One TabSeparated row of the catalogue columns of `t` as a Row of their kinds.
Row row_of(const Table& t, std::vector<std::string>& values) {
    // The count is checked first because the loop below indexes `values` by column position. A
    // short answer would otherwise be read past its end.
    if (values.size() != t.width()) {
        throw ClickHouseError("ClickHouse answered " + std::to_string(values.size()) + " values for a row of " +
                              std::string(t.name) + ", which has " + std::to_string(t.width()) + " columns");
    }
    Row row;
    row.reserve(t.width());
    for (std::size_t i = 0; i < t.width(); ++i) {
        const Column& c = t.columns[i];
        std::string& v = values[i];
        // Each kind has to append exactly one value, since the finished row is read by column
        // position. A kind without a case here would shift all later values one place to the left.
        switch (c.kind) {
            // The text is moved, not copied, so the caller's `values` are used up once the row is
            // built.
            case Kind::text: row.emplace_back(std::move(v)); break;
            case Kind::date: row.emplace_back(date_of(v, t.name, c.name)); break;
            case Kind::date_time: {
                // A value such as "2024-04-01 09:30:00" has 19 characters: the first 10 are the
                // date, and the time starts at offset 11. Any other length leaves `d` empty, and
                // the test below then stops before sscanf could start reading beyond a short text.
                std::optional<Date> d = v.size() == 19 ? Date::parse_iso(std::string_view(v).substr(0, 10)) : std::nullopt;
                int h = 0, m = 0, s = 0;
                if (!d || std::sscanf(v.c_str() + 11, "%2d:%2d:%2d", &h, &m, &s) != 3) unreadable(t.name, c.name);
                row.emplace_back(DateTime{*d, h, m, s});
                break;
            }
            case Kind::money:
            case Kind::decimal2: row.emplace_back(decimal_of(v, 2, t.name, c.name)); break;
            case Kind::decimal4: row.emplace_back(decimal_of(v, 4, t.name, c.name)); break;
            case Kind::whole:
            // A flag is kept as a 64-bit whole number like any other count, not as a bool.
            case Kind::flag: {
                std::optional<std::int64_t> n = clickhouse::whole_number(v);
                if (!n) unreadable(t.name, c.name);
                row.emplace_back(*n);
                break;
            }
        }
    }
    return row;
}

// Makes one key for all days of a month: 2024-04-17 becomes 2024-04-01.
Date month_of(Date d) { return {d.year, d.month, 1}; }

}  // namespace

// Reads the company's whole table into memory in one answer, unlike vouchers(), which pages. The
// statement asks for no order, so callers cannot rely on one.
Rows ClickHouseSink::rows(const std::string& company, std::string_view table_name) {
    const Table& t = table(table_name);
    Rows out;
    for (auto& values : clickhouse::tab_separated_rows(ch_.execute("SELECT " + catalogue_columns(t) + " FROM " +
                                                                   std::string(t.name) + " WHERE company = " +
                                                                   clickhouse::quote(company)))) {
        out.push_back(row_of(t, values));
    }
    return out;
}

std::optional<CompanyState> ClickHouseSink::state(const std::string& company) {
    auto found = clickhouse::tab_separated_rows(ch_.execute("SELECT row_rules, full_reload_bytes FROM " +
                                                            std::string(LOAD_STATE) + " WHERE company = " +
                                                            clickhouse::quote(company) + " LIMIT 1"));
    // A missing row, a row of another width and a number that does not read all give the same
    // result, no state. The voucher readers below throw on such answers instead.
    if (found.empty() || found.front().size() != 2) return std::nullopt;
    auto rules = clickhouse::whole_number(found.front()[0]), bytes = clickhouse::whole_number(found.front()[1]);
    if (!rules || !bytes) return std::nullopt;
    return CompanyState{*rules, *bytes};
}

// Calls `each` once per voucher, in GUID order, while the pages are still being read. If a later
// page fails, the exception arrives after `each` has already seen the earlier vouchers.
void ClickHouseSink::vouchers(const std::string& company, const std::function<void(const HeldVoucher&)>& each) {
    // Page by page in GUID order, each page after the last GUID of the one before.
    std::string after;
    for (;;) {
        auto page = clickhouse::tab_separated_rows(
            ch_.execute("SELECT guid, alter_id, date FROM vouchers WHERE company = " + clickhouse::quote(company) +
                        " AND guid > " + clickhouse::quote(after) + " ORDER BY guid LIMIT " + std::to_string(VOUCHER_PAGE)));
        for (auto& row : page) {
            if (row.size() != 3) throw ClickHouseError("ClickHouse answered a voucher with " + std::to_string(row.size()) + " values, not 3");
            std::optional<std::int64_t> alter = clickhouse::whole_number(row[1]);
            if (!alter) unreadable("vouchers", "alter_id");
            // The GUID is not moved out of the row, because the last row's GUID is needed after
            // the loop as the start of the next page.
            each(HeldVoucher{row[0], *alter, date_of(row[2], "vouchers", "date")});
        }
        // A page that is not full is the last one. With 250000 vouchers the pages hold 100000,
        // 100000 and 50000 rows. With exactly 200000 a third, empty page ends the loop here,
        // before page.back() could be called on it.
        if (page.size() < static_cast<std::size_t>(VOUCHER_PAGE)) return;
        after = page.back()[0];
    }
}

// Gives each distinct pair once, so a voucher type held with two different base types appears
// twice. Rows that do not have two values are passed over.
std::vector<std::pair<std::string, std::string>> ClickHouseSink::base_types(const std::string& company) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : clickhouse::tab_separated_rows(ch_.execute(
             "SELECT DISTINCT voucher_type, base_voucher_type FROM vouchers WHERE company = " + clickhouse::quote(company)))) {
        if (row.size() == 2) out.emplace_back(std::move(row[0]), std::move(row[1]));
    }
    return out;
}

// Replaces the whole content of the work table with `guids`. voucher_rows and carry share that one
// table, so each fills it before its own statements, and neither can count on what the other left
// there.
void ClickHouseSink::load_replaced(const std::vector<std::string>& guids) {
    const std::string t(REPLACED_VOUCHERS);
    // A work table of this sink's own, not of the schema file: nobody reads it but the
    // statements below, and it lives for one company.
    ch_.execute("CREATE TABLE IF NOT EXISTS " + t + " (`guid` String) ENGINE = Memory");
    // The table may still hold the GUIDs of an earlier call, since it is created only when absent.
    // Without emptying it, those vouchers would count as replaced too.
    ch_.execute("TRUNCATE TABLE " + t);
    // At least 1, because a chunk of 0 would never move `start` on and the loop would not end.
    // With a chunk of 1000, 2500 GUIDs go in three inserts, the last of 500. An empty list sends
    // none and leaves the table empty.
    const auto chunk = static_cast<std::size_t>(std::max<long long>(1, ch_.chunk()));
    for (std::size_t start = 0; start < guids.size(); start += chunk) {
        std::string body;
        for (std::size_t i = start; i < std::min(guids.size(), start + chunk); ++i) {
            if (!body.empty()) body += '\n';
            // JSONEachRow takes one object per line. The GUID is escaped as JSON here, not with
            // quote(), because it travels in the request's data and not in the SQL text.
            body += "{\"guid\": ";
            append_json_string(body, guids[i]);
            body += '}';
        }
        ch_.insert_chunk(t, "INSERT INTO " + t + " (`guid`) FORMAT JSONEachRow", body);
    }
}

// Reads the held rows of the given vouchers, with result `k` belonging to VOUCHER_TABLES[k]. An
// empty list returns six empty results without touching the work table.
std::array<Rows, 6> ClickHouseSink::voucher_rows(const std::string& company, const std::vector<std::string>& guids) {
    std::array<Rows, 6> out;
    if (guids.empty()) return out;
    load_replaced(guids);
    for (std::size_t k = 0; k < VOUCHER_TABLES.size(); ++k) {
        const Table& t = table(VOUCHER_TABLES[k]);
        // The first table of VOUCHER_TABLES has to be the vouchers themselves, keyed by `guid`.
        // The other tables point to their voucher through `voucher_guid`.
        const std::string guid = k == 0 ? "guid" : "voucher_guid";
        for (auto& values : clickhouse::tab_separated_rows(ch_.execute(
                 "SELECT " + catalogue_columns(t) + " FROM " + std::string(t.name) + " WHERE company = " +
                 clickhouse::quote(company) + " AND " + guid + " IN (SELECT guid FROM " + std::string(REPLACED_VOUCHERS) +
                 ")"))) {
            out[k].push_back(row_of(t, values));
        }
    }
    return out;
}

// Copies the rows to keep from the live tables into the stage tables, then returns their counts by
// month and the sums over them. The work table has to hold `except` until the last query, since
// every voucher filter refers to it. Rows are added to whatever the stage tables already contain.
CarriedRows ClickHouseSink::carry(const std::string& company, const std::vector<std::string>& except, Date closing_before) {
    const std::string c = clickhouse::quote(company);
    load_replaced(except);
    const std::string not_replaced = " NOT IN (SELECT guid FROM " + std::string(REPLACED_VOUCHERS) + ")";
    auto where_of = [&](std::string_view name) {
        // Month-end closings belong to no voucher, so a date decides what is carried. The bound is
        // strict: with 2024-04-01 the closing of 2024-03-31 is carried and one dated 2024-04-01 is
        // not.
        if (name == "stock_item_monthly_closing") return " WHERE company = " + c + " AND as_of < " + clickhouse::quote(closing_before.iso());
        return " WHERE company = " + c + " AND " + (name == "vouchers" ? "guid" : "voucher_guid") + not_replaced;
    };
    CarriedRows out;
    std::vector<std::string_view> tables(VOUCHER_TABLES.begin(), VOUCHER_TABLES.end());
    tables.push_back("stock_item_monthly_closing");
    for (std::string_view name : tables) {
        const std::string t(name);
        const std::string where = where_of(name);
        const char* date = name == "stock_item_monthly_closing" ? "as_of" : "date";
        auto& months = out.by_month[t];
        std::int64_t total = 0;
        // Counted with the same filter as the INSERT below, so `total` is the number of rows that
        // statement should add. The month counts and the total come from one answer and therefore
        // agree.
        for (auto& row : clickhouse::tab_separated_rows(ch_.execute(std::string("SELECT toString(toStartOfMonth(") + date +
                                                                    ")), count() FROM " + t + where + " GROUP BY 1"))) {
            std::optional<std::int64_t> n = row.size() == 2 ? clickhouse::whole_number(row[1]) : std::nullopt;
            if (!n) unreadable(t, "count()");
            months[month_of(date_of(row[0], t, date))] += *n;
            total += *n;
        }
        if (total == 0) continue;
        // The same list names the target columns and the selected ones, so each value lands in the
        // column of its own name even if the two tables order their columns differently.
        std::string columns = shared_columns(t, t + "_stage");
        ch_.execute("INSERT INTO " + t + "_stage (" + columns + ") SELECT " + columns + " FROM " + t + where);
        // commit_company compares the stage counts with these.
        staged_[t] += total;
    }

    // The sums the checks take of the carried rows.
    RowSums& sums = out.sums;
    sums.vouchers = out.count("vouchers");
    const std::string lines_where = where_of("voucher_ledger_entries");
    // Summed from the live table under the carrying filter, not from the stage table, which may
    // also hold newly written rows. ClickHouse does the adding, so one row per ledger comes back.
    for (auto& row : clickhouse::tab_separated_rows(ch_.execute(
             "SELECT ledger, toString(sum(amount)) FROM voucher_ledger_entries" + lines_where + " GROUP BY ledger"))) {
        if (row.size() != 2) unreadable("voucher_ledger_entries", "amount");
        sums.ledger_amounts[row[0]] = decimal_of(row[1], 2, "voucher_ledger_entries", "amount");
    }
    // Quantities are added with their signs per item and month: 30 on 2024-04-03 and -12.5 on
    // 2024-04-20 give 17.5 under the key of that item and 2024-04-01.
    for (auto& row : clickhouse::tab_separated_rows(ch_.execute(
             "SELECT stock_item, toString(toStartOfMonth(date)), toString(sum(quantity)) FROM voucher_inventory_entries" +
             where_of("voucher_inventory_entries") + " GROUP BY 1, 2"))) {
        if (row.size() != 3) unreadable("voucher_inventory_entries", "quantity");
        sums.item_month_quantities[{row[0], date_of(row[1], "voucher_inventory_entries", "date")}] =
            decimal_of(row[2], 4, "voucher_inventory_entries", "quantity");
    }
    // The signed lines of a balanced voucher add up to zero, so lines of 100.00 and -99.50 report
    // it with 0.50. The inner query already leaves out replaced vouchers, which is why the
    // vouchers side of the join filters by company alone.
    for (auto& row : clickhouse::tab_separated_rows(ch_.execute(
             "SELECT toString(v.date), v.voucher_type, v.voucher_number, toString(s.total) FROM (SELECT voucher_guid, "
             "sum(amount) AS total FROM voucher_ledger_entries" + lines_where + " GROUP BY voucher_guid HAVING total != 0) AS s "
             "INNER JOIN (SELECT guid, date, voucher_type, voucher_number FROM vouchers WHERE company = " + c +
             ") AS v ON v.guid = s.voucher_guid ORDER BY v.date, v.voucher_number"))) {
        if (row.size() != 4) unreadable("vouchers", "amount");
        sums.unbalanced.push_back({date_of(row[0], "vouchers", "date"), row[1], row[2],
                                   decimal_of(row[3], 2, "voucher_ledger_entries", "amount")});
    }
    for (auto& row : clickhouse::tab_separated_rows(ch_.execute(
             "SELECT toString(as_of), stock_item, toString(closing_quantity), toString(closing_value) FROM "
             "stock_item_monthly_closing" + where_of("stock_item_monthly_closing") + " ORDER BY as_of"))) {
        if (row.size() != 4) unreadable("stock_item_monthly_closing", "closing_quantity");
        Date as_of = date_of(row[0], "stock_item_monthly_closing", "as_of");
        // A new month end opens only when the date differs from the one before, so the ORDER BY
        // as_of above is needed: unsorted rows would open several entries for one date. Two items
        // worth 100.00 and 50.00 on one date give one entry with a value of 150.00.
        if (sums.month_ends.empty() || sums.month_ends.back().as_of != as_of) sums.month_ends.push_back({as_of, {}, Decimal()});
        auto& month_end = sums.month_ends.back();
        month_end.closing[row[1]] = decimal_of(row[2], 4, "stock_item_monthly_closing", "closing_quantity");
        month_end.value += decimal_of(row[3], 2, "stock_item_monthly_closing", "closing_value");
    }
    return out;
}

void ClickHouseSink::discard(const std::string& company) {
    begin_company(company);  // the stage tables emptied: written and carried rows alike
}

// Nothing is sent to ClickHouse here. The state waits in `pending_state_`, and a second call
// replaces the first.
void ClickHouseSink::record(const std::string&, const CompanyState& state) { pending_state_ = state; }

}  // namespace orvane
