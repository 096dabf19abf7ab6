#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/answer.h"
#include "orvane/sinks/clickhouse/reports.h"
#include "orvane/sinks/clickhouse/schema.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/settings/settings.h"
#include "orvane/tables/catalogue.h"
#include "orvane/text/quote.h"

namespace orvane {

namespace {

// The two statements that derive the salary lists from the _new tables.
//
// The salary ledgers: each group with its chain of parents (never "Primary", at most 50
// levels), the two flags of each group over its chain, then the ledgers taken by their group,
// their name, or (for loans and advances) their use on salary vouchers.
const std::string SALARY_LEDGERS = R"(INSERT INTO salary_ledgers_new (company, ledger, rule)
WITH RECURSIVE
chain AS (
    SELECT company, name AS group_name, name AS ancestor, toUInt32(1) AS depth
    FROM groups_new
    UNION ALL
    SELECT c.company, c.group_name, g.parent AS ancestor, toUInt32(c.depth + 1) AS depth
    FROM chain AS c
    INNER JOIN groups_new AS g ON g.company = c.company AND g.name = c.ancestor
    WHERE g.parent != 'Primary' AND c.depth < 50
),
flags AS (
    SELECT company, group_name,
           max(match(ancestor, '(?i)salar|wage')) AS is_salary,
           max(ancestor = 'Loans & Advances (Asset)') AS is_loan
    FROM chain
    GROUP BY company, group_name
)
SELECT l.company, l.name,
       multiIf(f.is_salary = 1, 'group', match(l.name, '(?i)salar|wage|remunerat'), 'name', 'advance')
FROM ledgers_new AS l
LEFT JOIN flags AS f ON f.company = l.company AND f.group_name = l.parent
WHERE f.is_salary = 1
   OR match(l.name, '(?i)salar|wage|remunerat')
   OR (f.is_loan = 1 AND (l.company, l.name) IN (
           SELECT company, ledger FROM voucher_ledger_entries_new WHERE match(voucher_type, '(?i)salar')))
)";

// The salary vouchers: those with a line on a salary ledger.
const std::string SALARY_VOUCHERS = R"(INSERT INTO salary_vouchers_new (company, voucher_guid)
SELECT DISTINCT company, voucher_guid
FROM voucher_ledger_entries_new
WHERE (company, ledger) IN (SELECT company, ledger FROM salary_ledgers_new)
)";

const std::string& definition_of(const std::map<std::string, std::string>& definitions, const std::string& table) {
    auto it = definitions.find(table);
    if (it == definitions.end()) {
        throw SyncError("the schema statements file has no definition of table " + table);
    }
    return it->second;
}

// The definition with its head "CREATE TABLE IF NOT EXISTS {t}" turned into "CREATE TABLE {name}".
std::string renamed(const std::string& definition, const std::string& table, const std::string& name) {
    std::string head = "CREATE TABLE IF NOT EXISTS " + table;
    std::string out = definition;
    auto at = out.find(head);
    if (at != std::string::npos) out.replace(at, head.size(), "CREATE TABLE " + name);
    return out;
}

}  // namespace

ClickHouseSink::ClickHouseSink(ClickHouse& ch, Log& log, bool salary_lists)
    : ch_(ch), log_(log), lock_(ch, log), swap_(ch, log) {
    if (salary_lists) derived_.assign(DERIVED_TABLES.begin(), DERIVED_TABLES.end());
}

std::int64_t ClickHouseSink::count(const std::string& sql) {
    std::optional<std::int64_t> n = clickhouse::whole_number(ch_.scalar(sql));
    if (!n) throw ClickHouseError("ClickHouse answered a count with something else than a whole number");
    return *n;
}

void ClickHouseSink::begin() {
    auto definitions = clickhouse::table_definitions();
    lock_.acquire();
    // An earlier load's new data waiting in its marked _new tables goes in before the drops
    // below would lose it.
    swap_.complete_unfinished();
    own_work_tables_ = true;
    for (auto name : TABLES) {
        std::string t(name);
        const std::string& definition = definition_of(definitions, t);
        ch_.execute(definition);
        ch_.execute("DROP TABLE IF EXISTS " + t + "_new");
        ch_.execute(renamed(definition, t, t + "_new"));
        ch_.execute("DROP TABLE IF EXISTS " + t + "_stage");
        ch_.execute(renamed(definition, t, t + "_stage"));
    }
    for (const auto& t : derived_) {
        const std::string& definition = definition_of(definitions, t);
        ch_.execute(definition);
        ch_.execute("DROP TABLE IF EXISTS " + t + "_new");
        ch_.execute(renamed(definition, t, t + "_new"));
    }
    {
        const std::string t(LOAD_STATE);
        const std::string& definition = definition_of(definitions, t);
        ch_.execute(definition);
        ch_.execute("DROP TABLE IF EXISTS " + t + "_new");
        ch_.execute(renamed(definition, t, t + "_new"));
    }
}

void ClickHouseSink::begin_company(const std::string&) {
    lock_.keep();
    for (auto t : TABLES) ch_.execute("TRUNCATE TABLE " + std::string(t) + "_stage");
    staged_.clear();
    pending_state_.reset();
}

void ClickHouseSink::write(std::string_view table, const Rows& rows) {
    const Table& columns = orvane::table(table);  // throws for a name outside the catalogue
    lock_.keep();
    if (!rows.empty()) ch_.insert(std::string(table) + "_stage", columns, rows);
    staged_[std::string(table)] += static_cast<std::int64_t>(rows.size());
}

void ClickHouseSink::commit_company(const std::string& company) {
    lock_.keep();
    // Every count is compared before anything moves: a company reaches _new whole or not at all.
    for (auto name : TABLES) {
        std::string t(name);
        std::int64_t held = count("SELECT count() FROM " + t + "_stage");
        auto it = staged_.find(t);
        std::int64_t inserted = it == staged_.end() ? 0 : it->second;
        if (held != inserted) {
            throw SyncError(t + "_stage holds " + std::to_string(held) + " rows of " + orvane::quoted(company) + ", " +
                            std::to_string(inserted) + " were inserted; nothing swapped in");
        }
    }
    for (auto name : TABLES) {
        std::string t(name);
        ch_.execute("INSERT INTO " + t + "_new SELECT * FROM " + t + "_stage");
        auto it = staged_.find(t);
        rows_[t] += it == staged_.end() ? 0 : it->second;
    }
    if (pending_state_) {
        ch_.execute("INSERT INTO " + std::string(LOAD_STATE) + "_new (company, row_rules, full_reload_bytes) VALUES (" +
                    clickhouse::quote(company) + ", " + std::to_string(pending_state_->row_rules) + ", " +
                    std::to_string(pending_state_->full_reload_bytes) + ")");
        pending_state_.reset();
    }
}

std::int64_t ClickHouseSink::keep_company(const std::string& company) {
    // The rows the company had written before it failed are emptied from the stages anyway:
    // what the client still holds of them does not go out first.
    ch_.discard();
    begin_company(company);
    const std::string c = clickhouse::quote(company);
    for (auto name : TABLES) {
        std::string t(name);
        // The columns the live table and the new definition share, in the live table's order:
        // a column the new definition added takes its default, one it dropped stays behind.
        std::string columns = shared_columns(t, t + "_new");
        rows_[t] += count("SELECT count() FROM " + t + " WHERE company = " + c);
        ch_.execute("INSERT INTO " + t + "_new (" + columns + ") SELECT " + columns + " FROM " + t +
                    " WHERE company = " + c);
    }
    {
        const std::string t(LOAD_STATE);
        ch_.execute("INSERT INTO " + t + "_new (company, row_rules, full_reload_bytes) SELECT company, row_rules, "
                    "full_reload_bytes FROM " + t + " WHERE company = " + c);
    }
    return count("SELECT count() FROM vouchers WHERE company = " + c);
}

std::string ClickHouseSink::shared_columns(const std::string& live, const std::string& work) {
    return ch_.scalar(
        "SELECT arrayStringConcat(groupArray(concat('`', name, '`')), ', ') FROM ("
        "SELECT name FROM system.columns WHERE database = currentDatabase() AND table = " + clickhouse::quote(live) +
        " AND name IN (SELECT name FROM system.columns WHERE database = currentDatabase() AND table = " +
        clickhouse::quote(work) + ") ORDER BY position)");
}

std::vector<std::string> ClickHouseSink::loaded_companies() {
    // TabSeparated escapes backslashes, tabs and line breaks inside values; the names are
    // returned as they are, so that they compare with the configured ones.
    return clickhouse::tab_separated_lines(ch_.execute("SELECT DISTINCT company FROM companies ORDER BY company"));
}

std::optional<std::vector<std::pair<std::string, std::int64_t>>> ClickHouseSink::held_vouchers() {
    std::vector<std::pair<std::string, std::int64_t>> held;
    for (std::string& name : loaded_companies()) held.emplace_back(std::move(name), 0);
    if (held.empty()) return held;
    // One count per company of the live table; a company without vouchers has no line.
    for (const auto& row :
         clickhouse::tab_separated_rows(ch_.execute("SELECT company, count() FROM vouchers GROUP BY company"))) {
        if (row.size() != 2) continue;
        std::optional<std::int64_t> n = clickhouse::whole_number(row[1]);
        for (auto& [name, count] : held) {
            if (name == row[0] && n) count = *n;
        }
    }
    return held;
}

void ClickHouseSink::finish() {
    for (auto name : TABLES) {
        std::string t(name);
        std::int64_t held = count("SELECT count() FROM " + t + "_new");
        auto it = rows_.find(t);
        std::int64_t expected = it == rows_.end() ? 0 : it->second;
        if (held != expected) {
            throw SyncError(t + "_new holds " + std::to_string(held) + " rows, " + std::to_string(expected) +
                            " were expected; nothing swapped in");
        }
    }
    if (!derived_.empty()) {
        ch_.execute(SALARY_LEDGERS);
        ch_.execute(SALARY_VOUCHERS);
    }
    // Still this run's database: a run that judged this one dead would be loading into it.
    lock_.keep(true);
    std::vector<std::string> swapping(TABLES.begin(), TABLES.end());
    swapping.insert(swapping.end(), derived_.begin(), derived_.end());
    swapping.emplace_back(LOAD_STATE);
    swap_.swap(swapping);
    // The new data is in: what is left are the work tables, now holding the last run's data,
    // which the next run's begin drops as well. Failing to drop them does not undo the run.
    try {
        drop_work_tables();
    } catch (const std::exception& e) {
        log_.warning("could not drop the work tables: %s", e.what());
    }
    // The report views over the live tables; they cannot fail the run either (reports.h).
    clickhouse::create_reports(ch_, log_);
    lock_.release();
}

void ClickHouseSink::abort(const std::string&) {
    // Rows not sent yet stay unsent: their work tables go, and a server that could not be
    // reached would hold the abort for every retry of them.
    ch_.discard();
    // Another run's lock, or work tables of an earlier load that begin could not swap in:
    // nothing here is this run's.
    if (lock_.lost()) return;
    if (own_work_tables_) {
        try {
            if (swap_.unfinished()) {
                // The _new tables not swapped in yet hold the committed new data: the next
                // run swaps them in.
                for (auto name : TABLES) ch_.execute("DROP TABLE IF EXISTS " + std::string(name) + "_stage");
            } else {
                drop_work_tables();
            }
        } catch (...) {
            // abort never fails: it runs on the way out of a failed run, and the work tables
            // are dropped again by the next run's begin.
        }
    }
    lock_.release();
}

void ClickHouseSink::drop_work_tables() {
    for (auto name : TABLES) {
        std::string t(name);
        ch_.execute("DROP TABLE IF EXISTS " + t + "_new");
        ch_.execute("DROP TABLE IF EXISTS " + t + "_stage");
    }
    for (const auto& t : derived_) ch_.execute("DROP TABLE IF EXISTS " + t + "_new");
    ch_.execute("DROP TABLE IF EXISTS " + std::string(LOAD_STATE) + "_new");
    ch_.execute("DROP TABLE IF EXISTS " + std::string(REPLACED_VOUCHERS));
}

}  // namespace orvane
