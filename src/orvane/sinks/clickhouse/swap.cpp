/*
 * Brings a finished load before readers by exchanging `_new` tables with their live tables one
 * pair at a time, and picks up an exchange series that stopped part of the way. The only lasting
 * record of progress is the table comments in the database: swap() writes one common mark on the
 * `_new` tables first, and complete_unfinished() later works out from the marks which tables are
 * still waiting. Both go through exchange(), which compares the live table's comment with the
 * mark. A new load should call complete_unfinished() before it refills the `_new` tables, since
 * these may hold the only copy of committed data.
 */
#include "orvane/sinks/clickhouse/swap.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>

#include "orvane/platform/clock.h"
#include "orvane/sinks/clickhouse/answer.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"

namespace orvane::clickhouse {

namespace {

// swap() writes this prefix, and load_number() and marked_tables() recognise marks by it, so a
// changed text would make the marks already in a database invisible. The trailing space matters:
// the digits are read directly after it.
constexpr std::string_view MARK_PREFIX = "orvane load ";
constexpr std::string_view WORK_SUFFIX = "_new";

// The load number of a mark, or nothing for any other comment.
std::optional<std::int64_t> load_number(std::string_view comment) {
    // substr stops at the end of the text, so a comment shorter than the prefix compares unequal
    // instead of throwing.
    if (comment.substr(0, MARK_PREFIX.size()) != MARK_PREFIX) return std::nullopt;
    comment.remove_prefix(MARK_PREFIX.size());
    std::size_t digits = 0;
    while (digits < comment.size() && comment[digits] >= '0' && comment[digits] <= '9') ++digits;
    return whole_number(comment.substr(0, digits));
}

// "2024-06-02 09:00:00" of "orvane load 7 at 2024-06-02 09:00:00 run ...".
std::string time_of(const std::string& mark) {
    auto at = mark.find(" at ");
    auto run = mark.find(" run ");
    // The result is only used in log lines, so a mark of another shape is given whole rather than
    // refused. For the example above, " at " stands at 13 and " run " at 36, which leaves 36 - 13
    // - 4 = 19 characters from position 17.
    if (at == std::string::npos || run == std::string::npos || run < at) return mark;
    return mark.substr(at + 4, run - at - 4);
}

bool is_work_table(const std::string& name) {
    // The name must be longer than the suffix: a table called just "_new" would otherwise give an
    // empty live name when the suffix is cut off.
    return name.size() > WORK_SUFFIX.size() && name.compare(name.size() - WORK_SUFFIX.size(), WORK_SUFFIX.size(), WORK_SUFFIX) == 0;
}

// Tables of the database whose comment is a mark: name to comment.
std::map<std::string, std::string> marked_tables(ClickHouse& ch) {
    std::map<std::string, std::string> out;
    for (auto& row : tab_separated_rows(ch.execute("SELECT name, comment FROM system.tables WHERE database = "
                                                   "currentDatabase() AND startsWith(comment, " +
                                                   quote(MARK_PREFIX) + ")"))) {
        // Rows without a readable load number are dropped here, which is why the callers
        // dereference load_number() of these comments without a check.
        if (row.size() == 2 && load_number(row[1])) out[row[0]] = row[1];
    }
    return out;
}

// The order of the exchanges: the catalogue's tables, the derived ones, then any other.
std::size_t rank(const std::string& table) {
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (TABLES[i] == table) return i;
    }
    for (std::size_t i = 0; i < DERIVED_TABLES.size(); ++i) {
        if (DERIVED_TABLES[i] == table) return TABLES.size() + i;
    }
    // Unknown tables share this one rank, so the stable sort in complete_unfinished() leaves them
    // in the order of their names.
    return TABLES.size() + DERIVED_TABLES.size();
}

std::string run_id() {
    std::random_device random;
    // random_device gives 32 bits a call: the first fills the upper half and the second the lower,
    // printed as 16 hex digits with leading zeros.
    std::uint64_t id = (std::uint64_t{random()} << 32) ^ random();
    return format("%016llx", static_cast<unsigned long long>(id));
}

}  // namespace

std::string TableSwap::comment_of(const std::string& table) {
    auto lines = tab_separated_lines(ch_.execute("SELECT comment FROM system.tables WHERE database = currentDatabase() "
                                                 "AND name = " + quote(table)));
    // A table that does not exist gives the same empty string as one without a comment; neither
    // equals a mark.
    return lines.empty() ? std::string() : lines.front();
}

void TableSwap::exchange(const std::string& table, const std::string& mark) {
    // Exchanging again after a lost answer would swap the table back: a retry looks at the
    // table's comment first.
    ch_.retried(
        log_, "swapping in " + table,
        [&] { ch_.execute("EXCHANGE TABLES " + table + std::string(WORK_SUFFIX) + " AND " + table); },
        [&] { return comment_of(table) == mark; });
}

std::size_t TableSwap::complete_unfinished() {
    auto marked = marked_tables(ch_);
    std::optional<std::int64_t> newest;
    std::string mark;
    for (const auto& [name, comment] : marked) {
        auto n = load_number(comment);
        if (!newest || *n > *newest) newest = n, mark = comment;
    }
    if (!newest) return 0;
    std::size_t live = 0;
    std::vector<std::string> pending;
    for (const auto& [name, comment] : marked) {
        // Say load 8 exchanged a and stopped before b: a and b_new carry mark 8, while a_new and b
        // carry mark 7, if load 7 filled them. Only mark 8 counts, so live is 1 and pending holds
        // b.
        if (comment != mark) continue;
        if (is_work_table(name)) {
            pending.push_back(name.substr(0, name.size() - WORK_SUFFIX.size()));
        } else {
            ++live;
        }
    }
    if (live == 0 || pending.empty()) return 0;  // never began, or finished
    std::stable_sort(pending.begin(), pending.end(),
                     [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    const std::string when = time_of(mark);
    log_.warning("the load of %s stopped half-way through its swap (%zu of %zu tables swapped in); swapping in the "
                 "other %zu before anything else",
                 when.c_str(), live, live + pending.size(), pending.size());
    // If one exchange throws, the tables already done carry the mark on their live side, so the
    // next call finds only the rest pending.
    for (const auto& table : pending) exchange(table, mark);
    log_.info("the swap of the load of %s is complete", when.c_str());
    return pending.size();
}

void TableSwap::swap(const std::vector<std::string>& tables) {
    std::int64_t newest = 0;
    // Marks on live and `_new` tables both count, so the new number is above either; a database
    // without marks starts at 1.
    for (const auto& [name, comment] : marked_tables(ch_)) newest = std::max(newest, *load_number(comment));
    const std::string mark = std::string(MARK_PREFIX) + std::to_string(newest + 1) + " at " +
                             ch_.clock().now_local().iso() + " run " + run_id();
    // Not retried: until the first exchange nothing has changed, and the run fails as any
    // run before its swap does.
    for (const auto& table : tables) {
        // Every table is marked before the first exchange. Marking each just before its own
        // exchange would let a stop in between leave `_new` tables without the mark, which
        // complete_unfinished() could not find.
        ch_.execute("ALTER TABLE " + table + std::string(WORK_SUFFIX) + " MODIFY COMMENT " + quote(mark));
    }
    // Set only once marking is through. With 5 tables and a failure at the third, swapped_ stays
    // at 2 and unfinished() is true; a failure at the first leaves 0 and it is false.
    total_ = tables.size();
    swapped_ = 0;
    for (const auto& table : tables) {
        try {
            exchange(table, mark);
        } catch (const ClickHouseError& e) {
            if (swapped_ == 0) throw ClickHouseError(std::string(e.what()) + "; nothing swapped in");
            throw ClickHouseError(std::string(e.what()) + "; " + std::to_string(swapped_) + " of " +
                                  std::to_string(total_) +
                                  " tables hold the new data, the next run swaps in the others before anything else");
        }
        ++swapped_;
    }
}

}  // namespace orvane::clickhouse
