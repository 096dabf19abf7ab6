/*
 * Brings a company's held data up to date by reading from Tally just the days that differ, and
 * checks the merged result. It first makes sure that the held rows still fit the company and its
 * masters, then compares totals per day to mark chunks of days as touched. Vouchers of untouched
 * chunks are carried inside the destination; touched chunks are put together from freshly read
 * vouchers and held rows. A doubt about the held rows is thrown as Untrusted and leaves
 * read_incrementally as a fallback reason, while other errors pass through it as exceptions.
 */
#include "orvane/run/incremental.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "orvane/extract/convert.h"
#include "orvane/extract/row_rules.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/platform/memory.h"
#include "orvane/run/guards.h"
#include "orvane/run/held_vouchers.h"
#include "orvane/settings/settings.h"
#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"
#include "orvane/text/quote.h"

namespace orvane {

namespace {

// The light list: what Tally says of every voucher of some days, in its order.
constexpr const char* LIGHT_FETCH = "GUID, AlterID, Date";

// Per day, the vouchers that give rows (optional ones give none): how many, and the sum and
// the highest of their ALTERIDs. A summary collection of TDL, grouped by the voucher's date.
tally::Query day_summary() {
    // OrvaneOne is 1 for each voucher, so its sum is the count. Were optional vouchers let in,
    // their days would differ from the held totals, which have no rows of them, and would be read
    // again on each run.
    return {"Voucher",
            "OrvaneDay, OrvaneCount, OrvaneAlterSum, OrvaneAlterMax",
            "NOT $IsOptional",
            {"OrvaneDay : $Date"},
            {"OrvaneCount : Sum : $OrvaneOne", "OrvaneAlterSum : Sum : $AlterID", "OrvaneAlterMax : Max : $AlterID"},
            {"OrvaneOne : 1"}};
}

// Thrown inside the attempt when the held rows cannot be trusted: the company is read in full.
struct Untrusted {
    // Ends up as the outcome's fallback text, so it is worded for a reader.
    std::string reason;
};
[[noreturn]] void untrusted(std::string reason) { throw Untrusted{std::move(reason)}; }

// 17 April gives 1 April. The carried counts are looked up by this date, also when the run's first
// month starts in mid-month.
Date month_key(Date day) { return {day.year, day.month, 1}; }
std::string range_of(const Period& p) { return p.first.iso() + " .. " + p.last.iso(); }

// Throws for an unknown name, so a misspelt table fails as the constants below are set and not
// later as a wrong index.
std::size_t voucher_table(std::string_view name) {
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
        if (VOUCHER_TABLES[i] == name) return i;
    }
    throw std::out_of_range("not a voucher table");
}
const std::size_t VOUCHERS = voucher_table("vouchers"), LEDGER_LINES = voucher_table("voucher_ledger_entries"),
                  ITEM_LINES = voucher_table("voucher_inventory_entries");

// The GUID column of each voucher table's rows.
std::size_t guid_column(std::size_t table_index) {
    return table(VOUCHER_TABLES[table_index]).index(table_index == VOUCHERS ? "guid" : "voucher_guid");
}

// Rows of the six voucher tables by voucher GUID, each voucher's rows in their order.
using ByVoucher = std::unordered_map<std::string, std::array<Rows, 6>>;
// Empties the given tables: their rows are moved into the map, and the caller must not read them
// afterwards. A voucher without lines in some table has an empty Rows there.
ByVoucher by_voucher(std::array<Rows, 6>& tables) {
    ByVoucher out;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const std::size_t at = guid_column(t);
        for (Row& row : tables[t]) {
            // Copied before the row is moved away, since the string lives in the row.
            std::string guid = std::get<std::string>(row[at]);
            out[guid][t].push_back(std::move(row));
        }
    }
    return out;
}

// What a voucher of Tally's light list is to the held rows. `quiet`: not among them, yet not
// altered since the last run (its ALTERID is not above theirs, its date in their period): it
// gave no rows then (an optional voucher), so it gives none now.
enum class Status { unchanged, changed, added, quiet };

// The status starts as added and means something only after the second pass of read_light_lists
// has compared the voucher with the index.
struct LightVoucher {
    std::string guid;
    std::int64_t alter_id = 0;
    Date date;
    Status status = Status::added;
};

// The unit in which a month is read again. One differing day makes the whole chunk touched: its
// held vouchers are then left out of the carrying, and each of them has to be written again by
// compose or count as deleted.
struct Chunk {
    Period days;
    std::size_t month = 0;  // index of its month
    bool touched = false;
    std::vector<LightVoucher> light;  // Tally's list of its days, in its order (touched chunks)
    std::vector<std::string> held;    // GUIDs held on its days (touched chunks)
};

// What a month of an incremental run came to, for its log line.
struct MonthChanges {
    std::int64_t unchanged = 0, changed = 0, added = 0, deleted = 0;
};

// One try at one company. It keeps references, co_ among them pointing into head.company, so the
// head and the other arguments must outlive it. run() is meant for a single call, because it
// appends to chunks_ and the counts and adds to the index, which cannot take more once sealed.
class Attempt {
public:
    Attempt(const Settings& settings, Tally& tally, Sink& sink, HeldData& held, Log& log,
            const detail::CompanyHead& head, extract::Unread& unread, Clock& clock)
        : settings_(settings), tally_(tally), sink_(sink), held_(held), log_(log), head_(head), unread_(unread),
          clock_(clock),
          co_(head.company), index_(head.info.guid) {}

    // The order matters. The three checks of the held rows come first, before anything is written.
    // The summary needs the months, the touched chunks need the summary and the index, and the
    // light lists need the chunks. carry() needs the held GUIDs of the touched chunks and
    // closing_before_, and month() needs what was carried. The report comes last, when carried and
    // composed rows have both been added to the checks.
    CheckReport run() {
        check_held_company();
        check_masters();
        index_held();
        months_ = tally::month_periods(head_.first, head_.last);
        month_counts_.resize(months_.size());
        changes_.resize(months_.size());
        // Whoever shows progress and sums the run up hears of the months as in a full reading.
        sink_.run_event(CompanyPeriod{head_.company, head_.info.books_from, head_.first, head_.last, months_});
        summarize();
        find_touched_chunks();
        read_light_lists();
        choose_closing_months();
        carry();
        for (std::size_t m = 0; m < months_.size(); ++m) month(m);
        detail::write(sink_, "companies", {detail::companies_row(head_, clock_)});
        CheckReport report = detail::report(checks_, head_);
        if (!report.passed) {
            // Takes the first report line that starts with two spaces, without them, as the
            // reason; when no line does, the reason has no bracket.
            std::string first;
            for (const auto& line : report.lines) {
                if (line.rfind("  ", 0) == 0) {
                    first = line.substr(2);
                    break;
                }
            }
            untrusted("the checks of the merged rows failed" + (first.empty() ? std::string() : " (" + first + ")"));
        }
        return report;
    }

    bool wrote() const { return wrote_; }
    std::int64_t full_reload_bytes() const { return full_reload_bytes_; }
    std::int64_t vouchers() const { return vouchers_; }

private:
    // -- The held rows must be of this company, its books, this period and these row rules.
    void check_held_company() {
        // Exactly one companies row must be there: none means nothing to build on, and with
        // several it is unclear which one describes the held vouchers.
        Rows companies = held_.rows(co_, "companies");
        if (companies.empty()) untrusted("the destination holds no rows of it");
        if (companies.size() > 1) untrusted("the destination holds " + std::to_string(companies.size()) + " companies rows of it");
        const Table& t = table("companies");
        const Row& row = companies.front();
        const std::string& guid = std::get<std::string>(row[t.index("guid")]);
        const Date books_from = std::get<Date>(row[t.index("books_from")]);
        const Date synced_from = std::get<Date>(row[t.index("synced_from")]);
        held_to_ = std::get<Date>(row[t.index("synced_to")]);
        if (guid != head_.info.guid) untrusted("Tally gives it the GUID " + head_.info.guid + ", the held rows " + guid);
        if (books_from != head_.info.books_from) {
            untrusted("its books begin on " + head_.info.books_from.iso() + " in Tally, on " + books_from.iso() +
                      " in the held rows");
        }
        if (synced_from != head_.first) {
            untrusted("this run exports from " + head_.first.iso() + ", the held rows from " + synced_from.iso());
        }
        // Ending earlier is fine: rows held to 31 March serve a run to 30 April, and the days of
        // April count as touched where Tally has vouchers. Ending later is refused, since vouchers
        // past the last date would fall into no chunk of this run.
        if (held_to_ > head_.last) {
            untrusted("the held rows reach " + held_to_.iso() + ", beyond this run's last date " + head_.last.iso());
        }
        std::optional<CompanyState> state = held_.state(co_);
        if (!state) untrusted("the destination keeps no record of the row rules its rows were built by");
        // Any other number is refused, higher or lower, because carried rows and rows built now
        // stand side by side in the same tables.
        if (state->row_rules != extract::ROW_RULES) {
            untrusted("its held rows were built by row rules " + std::to_string(state->row_rules) + ", this version builds " +
                      std::to_string(extract::ROW_RULES));
        }
        // Set after the checks above, so a run refused by one of them gives 0 as its full reload
        // bytes.
        full_reload_bytes_ = state->full_reload_bytes;
    }

    // -- Voucher rows name masters and take base types from the voucher types: a master
    // renamed or a type moved under another parent changes rows of vouchers that kept their
    // ALTERID. And the month-end stock follows the stock items.
    void check_masters() {
        struct Named {
            const char* table;
            const char* what;
            const char* detail;  // another column voucher rows take from the master, or null
        };
        static const Named NAMED[] = {{"ledgers", "ledger", nullptr},       {"voucher_types", "voucher type", nullptr},
                                      {"cost_centres", "cost centre", "category"}, {"godowns", "godown", nullptr},
                                      {"units", "unit", nullptr},           {"stock_items", "stock item", nullptr}};
        // Masters are matched by GUID and then compared by name, so a ledger renamed from "Cash"
        // to "Petty Cash" under the same GUID ends the attempt. For cost centres the category is
        // compared as well. A master found on one side only is passed over here.
        for (const Named& n : NAMED) {
            const Table& t = table(n.table);
            const std::size_t guid_at = t.index("guid"), name_at = t.index("name");
            const std::size_t detail_at = n.detail ? t.index(n.detail) : 0;
            std::unordered_map<std::string, std::pair<std::string, std::string>> was;
            Rows held_rows = held_.rows(co_, n.table);
            for (const Row& row : held_rows) {
                const std::string& guid = std::get<std::string>(row[guid_at]);
                // Masters without a GUID would all share the one empty key and be compared with a
                // stranger's name.
                if (guid.empty()) continue;
                was[guid] = {std::get<std::string>(row[name_at]), n.detail ? std::get<std::string>(row[detail_at]) : ""};
            }
            const Rows& now = head_.masters.rows(n.table);
            for (const Row& row : now) {
                auto it = was.find(std::get<std::string>(row[guid_at]));
                if (it == was.end()) continue;
                const std::string& name = std::get<std::string>(row[name_at]);
                if (name != it->second.first) {
                    untrusted(std::string(n.what) + " " + orvane::quoted(it->second.first) + " is now named " + orvane::quoted(name) +
                              ", which the held vouchers do not say");
                }
                if (n.detail && std::get<std::string>(row[detail_at]) != it->second.second) {
                    untrusted(std::string(n.what) + " " + orvane::quoted(name) + " is now in " + n.detail + " " +
                              orvane::quoted(std::get<std::string>(row[detail_at])) + ", which the held vouchers do not say");
                }
            }
            if (std::string_view(n.table) == "stock_items") {
                // Any stock item altered, added or gone moves every month-end closing.
                const std::size_t alter_at = t.index("alter_id");
                // Pairs of GUID and ALTERID compared as whole sets show all three cases at once
                // and do not depend on the row order: an item going from 40 to 57 leaves a pair on
                // each side without a partner.
                std::set<std::pair<std::string, std::int64_t>> held_items, items;
                for (const Row& row : held_rows) held_items.insert({std::get<std::string>(row[guid_at]), std::get<std::int64_t>(row[alter_at])});
                for (const Row& row : now) items.insert({std::get<std::string>(row[guid_at]), std::get<std::int64_t>(row[alter_at])});
                // Unlike a rename this does not end the attempt; it makes choose_closing_months
                // have every month end read again.
                stock_changed_ = held_items != items;
            }
        }
        std::map<std::string, std::string> base;
        for (const auto& [type, parent] : head_.base_types) base[type] = parent;
        for (const auto& [type, held_base] : held_.base_types(co_)) {
            auto it = base.find(type);
            // A type without an entry in the base types counts as itself. If the held vouchers of
            // "Export" count as "Sales" and Tally no longer gives "Export" a base, "Export" is
            // compared with "Sales" and the attempt ends.
            const std::string& now = it == base.end() ? type : it->second;
            if (now != held_base) {
                untrusted("voucher type " + orvane::quoted(type) + " now counts as " + orvane::quoted(now) + ", its held vouchers as " +
                          orvane::quoted(held_base));
            }
        }
    }

    void index_held() {
        // The vouchers arrive one at a time through the callback and go straight into the index.
        // seal() must follow before find or guids_in is used; a GUID held twice would make both
        // the totals and the lookup ambiguous.
        held_.vouchers(co_, [&](const HeldVoucher& v) { index_.add(v.guid, v.alter_id, v.date); });
        if (std::optional<std::string> twice = index_.seal()) untrusted("the held rows hold voucher " + *twice + " twice");
        if (!index_.days().empty()) {
            Date earliest = index_.days().begin()->first, latest = index_.days().rbegin()->first;
            // The map is ordered by date, so its two ends are enough. A voucher outside these
            // bounds would contradict the companies row and could lie in no chunk, where it would
            // be neither compared nor read again.
            if (earliest < head_.first || latest > held_to_) {
                untrusted("the held rows hold vouchers dated " + earliest.iso() + " .. " + latest.iso() +
                          ", beyond their period " + head_.first.iso() + " .. " + held_to_.iso());
            }
        }
    }

    // -- Tally's day summary, a month at a time.
    void summarize() {
        const tally::Query summary = day_summary();
        for (std::size_t m = 0; m < months_.size(); ++m) {
            const Period& month = months_[m];
            try {
                ElementStream stream = tally_.stream(summary, "VOUCHER", month.first, month.last);
                while (const Element* day = stream.next()) {
                    std::optional<std::string_view> date_text = day->text_at("ORVANEDAY");
                    if (!date_text || date_text->empty()) continue;  // the empty object at the end
                    Date d = extract::to_date(*date_text);
                    // The query asked for this month alone. A day outside it means that the period
                    // was not kept, and the totals could not be relied on for the comparison.
                    if (d < month.first || d > month.last) {
                        untrusted("Tally's day summary of " + range_of(month) + " holds the day " + d.iso());
                    }
                    DayTotals totals{extract::to_int(extract::text_view(*day, "ORVANECOUNT")),
                                     extract::to_int(extract::text_view(*day, "ORVANEALTERSUM")),
                                     extract::to_int(extract::text_view(*day, "ORVANEALTERMAX"))};
                    // emplace leaves the first entry in place and reports the second, so a day
                    // split over two groups is refused instead of compared by half its vouchers.
                    if (!tally_days_.emplace(d, totals).second) untrusted("Tally's day summary lists " + d.iso() + " twice");
                }
            } catch (const TallyUnreachable&) {
                // This handler must stay above the one for TallyError, so that an unreachable
                // Tally is passed on and does not become a reason for a full reading, which would
                // need Tally too.
                throw;  // Tally is away: the company keeps its data, as in a full reload
            } catch (const TallyError& e) {
                // A Tally that does not take the summary's TDL: the full reading needs none.
                untrusted(std::string("Tally did not answer the day summary (") + e.what() + ")");
            }
            month_counts_[m].add_read(tally_);
        }
    }

    // -- The chunks of days whose summary differs from the held vouchers'.
    void find_touched_chunks() {
        // A day is touched when its count, sum or highest ALTERID differs. Held ids 10, 20 and 30
        // give 3, 60, 30; once the voucher with 20 is altered and gets 31, Tally gives 3, 71, 31.
        // Days that just one side has count too: the first loop finds new days, the second finds
        // days that lost all their vouchers.
        std::set<Date> touched;
        const auto& held_days = index_.days();
        for (const auto& [day, totals] : tally_days_) {
            auto it = held_days.find(day);
            if (it == held_days.end() || !(it->second == totals)) touched.insert(day);
        }
        for (const auto& [day, totals] : held_days) {
            if (!tally_days_.count(day)) touched.insert(day);
        }
        // The set is ordered, so its first entry is the earliest day that differs.
        // choose_closing_months starts from it.
        if (!touched.empty()) first_touched_ = *touched.begin();
        for (std::size_t m = 0; m < months_.size(); ++m) {
            for (const Period& days :
                 tally::day_periods(months_[m].first, months_[m].last, static_cast<int>(settings_.chunk_days()))) {
                Chunk c;
                c.days = days;
                c.month = m;
                // Finds the first touched day on or after the chunk's start and tests whether it
                // is still within the chunk. With 9 April touched, a chunk of 1 to 7 April finds
                // the 9th, which is past its end, and one of 8 to 14 April is touched.
                auto at = touched.lower_bound(days.first);
                c.touched = at != touched.end() && *at <= days.last;
                chunks_.push_back(std::move(c));
            }
        }
    }

    // Gives null for a day before the first chunk or after the last one. The search relies on
    // chunks_ being in date order, which find_touched_chunks ensures by going through the months
    // in turn.
    const Chunk* chunk_of(Date day) const {
        // The chunks follow each other day by day: the last one starting on or before the day.
        auto after = std::upper_bound(chunks_.begin(), chunks_.end(), day,
                                      [](Date d, const Chunk& c) { return d < c.days.first; });
        if (after == chunks_.begin()) return nullptr;
        const Chunk& c = *(after - 1);
        return day <= c.days.last ? &c : nullptr;
    }

    // -- The light list of every touched chunk, each voucher of it told unchanged, changed or added.
    void read_light_lists() {
        // Works in two passes. The first reads the lists of all touched chunks and collects every
        // GUID in listed; the second compares. They cannot be joined, because a voucher may have
        // moved to a later chunk, and it would look deleted from its old one while the later list
        // is still unread.
        std::unordered_set<std::string> listed;
        std::int64_t changed = 0, added = 0, deleted = 0, total = 0;
        // One voucher with the company's GUID as its prefix settles the question for the rest of
        // the run. A company without a GUID cannot be tested this way and starts as seen.
        bool company_seen = head_.info.guid.empty();
        const std::string prefix = head_.info.guid;
        for (Chunk& c : chunks_) {
            if (!c.touched) continue;
            {
                ElementStream stream = tally_.stream("Voucher", LIGHT_FETCH, "VOUCHER", c.days.first, c.days.last);
                while (const Element* v = stream.next()) {
                    std::string guid = extract::text(*v, "GUID");
                    if (guid.empty()) continue;  // passed over, as extraction does
                    LightVoucher light{guid, extract::to_int(extract::text_view(*v, "ALTERID")),
                                       extract::to_date(extract::text_view(*v, "DATE")), Status::added};
                    if (light.date < c.days.first || light.date > c.days.last) {
                        // A SyncError and not untrusted: it leaves read_incrementally as an
                        // exception and is not turned into a fallback.
                        throw SyncError("Tally returned vouchers outside " + range_of(c.days) + "; nothing loaded");
                    }
                    if (!listed.insert(guid).second) untrusted("Tally lists voucher " + guid + " twice");
                    company_seen = company_seen || guid.compare(0, prefix.size(), prefix) == 0;
                    c.light.push_back(std::move(light));
                }
            }
            month_counts_[c.month].add_read(tally_);
            if (!c.light.empty() && !company_seen) {
                throw SyncError("vouchers returned by Tally do not belong to the company (GUID " + head_.info.guid + ")");
            }
            // Taken from the index by day, so it includes vouchers that Tally no longer lists;
            // these are what the deletion count below looks for and what carry() leaves behind.
            c.held = index_.guids_in(c.days);
        }
        for (Chunk& c : chunks_) {
            if (!c.touched) continue;
            for (LightVoucher& light : c.light) {
                std::optional<HeldVouchers::Voucher> held = index_.find(light.guid);
                if (!held) {
                    // Say the highest held ALTERID is 500 and the rows reach 31 March. An unknown
                    // voucher with 480 dated 12 March is quiet; one with 510, or one dated 2
                    // April, is added and will be read.
                    if (light.alter_id <= index_.max_alter_id() && light.date <= held_to_) {
                        light.status = Status::quiet;
                    } else {
                        ++added;
                    }
                    continue;
                }
                const Chunk* was = chunk_of(held->date);
                // The held rows of an untouched chunk are carried as they are. If this voucher
                // were also written from the touched chunk, it would stand in the new data twice.
                if (!was || !was->touched) {
                    untrusted("Tally lists voucher " + light.guid + " on " + light.date.iso() +
                              ", which the held rows have unchanged on " + held->date.iso());
                }
                // The ALTERID decides. Equal means unchanged, and then the date must be equal as
                // well; higher means changed, whatever the date; lower cannot come from normal
                // editing and ends the attempt.
                if (light.alter_id == held->alter_id) {
                    if (light.date != held->date) {
                        untrusted("voucher " + light.guid + " moved from " + held->date.iso() + " to " + light.date.iso() +
                                  " without a new ALTERID");
                    }
                    light.status = Status::unchanged;
                } else if (light.alter_id > held->alter_id) {
                    light.status = Status::changed;
                    ++changed;
                } else {
                    untrusted("the ALTERID of voucher " + light.guid + " went down from " + std::to_string(held->alter_id) +
                              " to " + std::to_string(light.alter_id) + " (a company restored from a backup?)");
                }
            }
            // listed covers all touched chunks, so a voucher moved from 30 April to 2 May counts
            // as changed and not also as deleted.
            for (const std::string& guid : c.held) {
                if (!listed.count(guid)) {
                    ++deleted;
                    ++changes_[c.month].deleted;
                }
            }
        }
        for (const auto& [day, totals] : tally_days_) total += totals.count;
        // The larger of both sides is the base. With 1000 vouchers held and 400 left in Tally, at
        // least 600 deletions are measured against 1000, so the share cannot exceed one just
        // because Tally's side shrank.
        total = std::max<std::int64_t>(total, static_cast<std::int64_t>(index_.size()));
        const std::int64_t moved = changed + added + deleted;
        if (total > 0 && static_cast<double>(moved) > INCREMENTAL_MAX_CHANGED_SHARE * static_cast<double>(total)) {
            untrusted(std::to_string(moved) + " of " + std::to_string(total) +
                      " vouchers changed, were added or deleted: a full reload reads hardly more");
        }
    }

    // -- The first month whose month-end closing must be read anew: the first one a change
    // touched (a change in an old month moves every later closing), the one that the last run
    // closed before its month end, or every one when a stock item changed.
    void choose_closing_months() {
        // Starts one day past the run's end, which means that no month end is read again, and each
        // rule below can only move it earlier. A month is read anew when its last day is on or
        // after this date: with the first touched day on 15 February it becomes 1 February, so the
        // closing of 31 January is carried and that of February is read.
        Date before = head_.last.plus_days(1);
        // Not earlier than the run's first date, for a run that starts in mid-month.
        auto start_of = [&](Date day) { return std::max(head_.first, month_key(day)); };
        if (first_touched_) before = std::min(before, start_of(*first_touched_));
        if (head_.last != held_to_) {
            // Rows held to 31 March have a true closing for March, so reading starts at 1 April.
            // Rows held to 20 March have a closing for an unfinished month, so it starts at 1
            // March.
            before = std::min(before, held_to_ == held_to_.month_end() ? held_to_.plus_days(1) : start_of(held_to_));
        }
        if (stock_changed_) before = head_.first;
        closing_before_ = before;
    }

    // -- Every held voucher of an untouched chunk, and the month ends before closing_before_,
    // go into the new data as they are, inside the destination.
    void carry() {
        // The GUIDs to leave behind: all held vouchers of touched chunks, including the unchanged
        // ones, which compose writes again in Tally's order. Untouched chunks have an empty list.
        // The chunks come in day order, so the joined list has to be sorted as a whole.
        std::vector<std::string> except;
        for (const Chunk& c : chunks_) except.insert(except.end(), c.held.begin(), c.held.end());
        std::sort(except.begin(), except.end());
        // Set before the call, so that a failure halfway through the carrying is also reported as
        // having written.
        wrote_ = true;
        carried_ = held_.carry(co_, except, closing_before_);
        RowsCarried told{co_, {}};
        for (const auto& [table, months] : carried_.by_month) told.rows[table] = carried_.count(table);
        sink_.run_event(told);
        // With 1000 vouchers in the index and 40 of them on touched chunks, 960 must have been
        // carried. Another number means that the destination's rows are not the ones the index was
        // built from. seal() has ruled out repeats, so the subtraction is exact.
        const std::int64_t expected = static_cast<std::int64_t>(index_.size() - except.size());
        if (carried_.count("vouchers") != expected) {
            untrusted("the destination carried " + std::to_string(carried_.count("vouchers")) + " vouchers of " +
                      std::to_string(expected) + ": the held rows changed while this run read them");
        }
        // Carried rows do not pass through this code, so the checks take their sums; the composed
        // rows are added one chunk at a time in month().
        checks_.add_sums(co_, carried_.sums);
    }

    // -- One month: its touched chunks composed from Tally's changed vouchers and the held
    // rows of its unchanged ones, in Tally's order; its closing stock read or carried.
    void month(std::size_t m) {
        const Period& month = months_[m];
        const double started = clock_.monotonic();
        detail::MonthCounts& counts = month_counts_[m];
        MonthChanges& changes = changes_[m];

        // The unchanged vouchers of all the month's touched chunks are collected first, so the
        // destination is asked once a month and not once for each chunk.
        std::vector<std::string> unchanged;
        for (const Chunk& c : chunks_) {
            if (c.month != m || !c.touched) continue;
            for (const LightVoucher& v : c.light) {
                if (v.status == Status::unchanged) unchanged.push_back(v.guid);
            }
        }
        ByVoucher held_rows;
        if (!unchanged.empty()) {
            std::array<Rows, 6> rows = held_.voucher_rows(co_, unchanged);
            held_rows = by_voucher(rows);
        }

        for (Chunk& c : chunks_) {
            if (c.month != m || !c.touched) continue;
            extract::VoucherRows composed = compose(c, held_rows, counts, changes);
            // Each chunk is written and checked as soon as it is composed, so the rows of one
            // chunk at a time are kept in composed.
            for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) detail::write(sink_, VOUCHER_TABLES[i], composed.tables[i]);
            checks_.add_vouchers(composed.tables[VOUCHERS], composed.tables[LEDGER_LINES], composed.tables[ITEM_LINES]);
            counts.add(composed);
        }
        const Date key = month_key(month.first);
        // Adds the carried vouchers to the unchanged ones that compose has counted, so the log
        // line covers the untouched chunks too. The two do not overlap, since carry() left out the
        // vouchers of touched chunks.
        changes.unchanged += carried_.count("vouchers", key);
        // Rows of a table for the month from both sources: those written chunk by chunk and those
        // carried within the destination.
        auto rows_of = [&](std::size_t table_index) {
            return static_cast<long long>(counts.rows[table_index] + carried_.count(VOUCHER_TABLES[table_index], key));
        };
        // The log line and whoever shows progress take the same numbers.
        const MonthRead read{head_.company,
                             month,
                             static_cast<int>(m + 1),
                             static_cast<int>(months_.size()),
                             rows_of(VOUCHERS),
                             rows_of(LEDGER_LINES),
                             rows_of(ITEM_LINES),
                             counts.statistics,
                             counts.bytes,
                             counts.waited,
                             clock_.monotonic() - started,
                             static_cast<std::int64_t>(peak_memory_mb())};
        vouchers_ += read.vouchers;
        log_.info("%s %s: %lld vouchers (%lld unchanged, %lld changed, %lld new, %lld deleted), %lld ledger lines, %lld "
                  "item lines%s (%.2f MB from Tally, waited for Tally %.0fs, total %.0fs, peak memory %lld MB)",
                  head_.shown.c_str(), detail::month_text(month.first).c_str(), static_cast<long long>(read.vouchers),
                  static_cast<long long>(changes.unchanged), static_cast<long long>(changes.changed),
                  static_cast<long long>(changes.added), static_cast<long long>(changes.deleted),
                  static_cast<long long>(read.ledger_lines), static_cast<long long>(read.item_lines),
                  detail::statistics_text(read.statistics).c_str(), static_cast<double>(read.bytes) / 1e6, read.waited,
                  read.seconds, static_cast<long long>(read.peak_memory_mb));
        sink_.run_event(read);

        // The counterpart of the date given to carry(): month ends before it were carried and are
        // added to the checks below, later ones are read from Tally. Both places must use the same
        // bound, or a month end would be missing or stand twice.
        if (month.last >= closing_before_) {
            detail::closing_stock(tally_, sink_, checks_, log_, head_, month, unread_, clock_);
            return;
        }
        std::map<std::string, Decimal> closing;
        Decimal value;  // 0 alone: a month end without rows
        for (const auto& month_end : carried_.sums.month_ends) {
            if (month_end.as_of == month.last) closing = month_end.closing, value = month_end.value;
        }
        // Counted before the map is moved into the checks, because the log line still needs the
        // number afterwards.
        const long long items = static_cast<long long>(closing.size());
        checks_.add_stock_closing(co_, month.last, std::move(closing), value);
        log_.info("%s %s: closing stock as of %s: %lld items, value %s (carried from the last run)", head_.shown.c_str(),
                  detail::month_text(month.first).c_str(), month.last.iso().c_str(), items, value.to_string().c_str());
    }

    // The rows of a touched chunk: Tally's changed and added vouchers read in full (a FILTER on
    // $AlterID keeps the others out of the answer), the unchanged ones from the held rows.
    extract::VoucherRows compose(const Chunk& c, ByVoucher& held_rows, detail::MonthCounts& counts, MonthChanges& changes) {
        // Finds the lowest ALTERID among the vouchers that must be read. The first one sets it,
        // since comparing with the initial 0 would keep 0 and let the filter take in nearly every
        // voucher.
        std::int64_t lowest = 0;
        std::size_t needed = 0;
        std::unordered_set<std::string> in_list;
        for (const LightVoucher& v : c.light) {
            in_list.insert(v.guid);
            if (v.status == Status::unchanged || v.status == Status::quiet) continue;
            lowest = needed++ ? std::min(lowest, v.alter_id) : v.alter_id;
        }
        ByVoucher fresh;
        std::int64_t optional_skipped = 0;
        if (needed > 0) {
            extract::VoucherRows rows;
            {
                // For needed ids 120, 95 and 130 the filter is "$AlterID > 94", which includes 95.
                // It is a lower bound and not a list, so unchanged vouchers above 94 may be sent
                // as well; their fresh rows are left unused below.
                tally::Query changed{"Voucher", extract::VOUCHER_FETCH, "$AlterID > " + std::to_string(lowest - 1), {}, {}, {}};
                ElementStream stream = tally_.stream(changed, "VOUCHER", c.days.first, c.days.last);
                auto source = extract::source_of(stream);
                rows = extract::vouchers(source, co_, head_.base_types, &unread_);
            }
            counts.add_read(tally_);
            for (const auto& [name, n] : rows.counters) {
                counts.statistics[name] += n;
                // Optional vouchers give no rows, so this count is the only sign that they were
                // sent. The last check of this method needs it.
                if (name == "optional_skipped") optional_skipped = n;
            }
            const Table& vt = table("vouchers");
            const std::size_t date_at = vt.index("date"), guid_at = vt.index("guid");
            for (const Row& row : rows.tables[VOUCHERS]) {
                Date d = std::get<Date>(row[date_at]);
                if (d < c.days.first || d > c.days.last) {
                    throw SyncError("Tally returned vouchers outside " + range_of(c.days) + "; nothing loaded");
                }
                const std::string& guid = std::get<std::string>(row[guid_at]);
                // The list and this answer come from two separate requests. A voucher in the
                // second but not in the first means that the books changed in between, and the
                // statuses given from the list no longer hold.
                if (!in_list.count(guid)) {
                    untrusted("Tally sent voucher " + guid + ", which its list of " + range_of(c.days) + " does not hold");
                }
            }
            check_company("vouchers", rows.tables[VOUCHERS], "guid", head_.info.guid, "vouchers");
            fresh = by_voucher(rows.tables);
            for (const auto& [guid, tables] : fresh) {
                // Besides two voucher rows under one GUID this also catches lines whose voucher
                // row is absent, a count of 0.
                if (tables[VOUCHERS].size() != 1) untrusted("Tally sent voucher " + guid + " twice");
            }
        }

        extract::VoucherRows out;
        std::size_t without_rows = 0;  // needed vouchers that gave no row: optional ones
        // Moves the rows out and so empties the map's entry. That is sound because
        // read_light_lists lets each GUID occur once, so no entry is taken a second time.
        auto take = [&](std::array<Rows, 6>& rows) {
            for (std::size_t t = 0; t < rows.size(); ++t) {
                for (Row& row : rows[t]) out.tables[t].push_back(std::move(row));
            }
        };
        // Following Tally's list, and not the maps, gives the rows their order: held and fresh
        // vouchers are interleaved as Tally has them.
        for (const LightVoucher& v : c.light) {
            if (v.status == Status::quiet) {
                // A quiet voucher was taken to be optional because it is old and not held. If it
                // was sent and gives rows, that reading was wrong, and the held rows lack a
                // voucher.
                if (fresh.count(v.guid)) {
                    untrusted("voucher " + v.guid + " of " + v.date.iso() + " is unchanged since before the last run, "
                              "yet gives rows the held rows do not hold");
                }
                continue;
            }
            if (v.status == Status::unchanged) {
                auto it = held_rows.find(v.guid);
                // An unchanged voucher was left out of the carrying, so without its held rows it
                // would vanish from the new data.
                if (it == held_rows.end() || it->second[VOUCHERS].size() != 1) {
                    untrusted("the destination did not give the rows of voucher " + v.guid);
                }
                take(it->second);
                ++changes.unchanged;
                continue;
            }
            auto it = fresh.find(v.guid);
            if (it == fresh.end()) {
                // A changed voucher without rows still counts as changed, as its held rows
                // disappear. An added one without rows appears in none of the month's numbers.
                ++without_rows;  // optional now
                if (v.status == Status::changed) ++changes.changed;
                continue;
            }
            take(it->second);
            ++(v.status == Status::changed ? changes.changed : changes.added);
        }
        // Each needed voucher without rows must be explained by an optional one. If 2 gave no rows
        // and 1 was skipped as optional, at least one was not sent. More skipped than needed is
        // fine, because the filter may also let quiet vouchers through.
        if (static_cast<std::int64_t>(without_rows) > optional_skipped) {
            untrusted("Tally did not send every voucher that its list of " + range_of(c.days) + " names");
        }
        return out;
    }

    const Settings& settings_;
    Tally& tally_;
    Sink& sink_;
    HeldData& held_;
    Log& log_;
    const detail::CompanyHead& head_;
    extract::Unread& unread_;  // what Tally sent that did not read, counted for the run's warning
    Clock& clock_;
    const std::string& co_;

    // The last date the held rows reach, set by check_held_company. It bounds what can be quiet
    // and tells whether the last closing fell on a month end.
    Date held_to_;
    bool stock_changed_ = false;
    HeldVouchers index_;
    std::vector<Period> months_;
    std::vector<detail::MonthCounts> month_counts_;
    std::vector<MonthChanges> changes_;
    std::map<Date, DayTotals> tally_days_;
    // Empty when no day differs; the closings then depend on the period's end and the stock items
    // alone.
    std::optional<Date> first_touched_;
    std::vector<Chunk> chunks_;
    Date closing_before_;
    CarriedRows carried_;
    Checks checks_;
    bool wrote_ = false;
    std::int64_t full_reload_bytes_ = 0;
    std::int64_t vouchers_ = 0;  // written so far, read and carried
};

}  // namespace

// Runs one attempt and turns Untrusted into a fallback reason, leaving the report at its default.
// The caller must look at wrote as well: a doubt that arises during or after the carrying comes
// when rows have already gone into the new data, which a full reading must not simply add to.
IncrementalOutcome read_incrementally(const Settings& settings, Tally& tally, Sink& sink, HeldData& held, Log& log,
                                      const detail::CompanyHead& head, extract::Unread& unread, Clock& clock) {
    Attempt attempt(settings, tally, sink, held, log, head, unread, clock);
    IncrementalOutcome out;
    try {
        out.report = attempt.run();
    } catch (const Untrusted& u) {
        out.fallback = u.reason;
    }
    // The attempt is declared outside the try block so that these values can be read after a
    // fallback too. They then show how far it came: vouchers counts the months finished before the
    // doubt arose.
    out.wrote = attempt.wrote();
    out.full_reload_bytes = attempt.full_reload_bytes();
    out.vouchers = attempt.vouchers();
    return out;
}

}  // namespace orvane
