/*
 * Answers queries about a company's books by laying recorded edits over the vouchers the company
 * generates. Day queries start from the generated list or count and correct it with changes_,
 * whose three tables put keeps in step. An edit batch works on a copy of the snapshot, gathers the
 * months it touched and only then hands them to the new balances along with the old ones.
 */
#include "tally_sim/snapshot.h"

#include <algorithm>

#include "tally_sim/company.h"

namespace orvane::sim {

namespace {

Date month_of(Date day) { return {day.year, day.month, 1}; }

}  // namespace

Snapshot::Snapshot(const Company& company)
    : company_(company),
      masters_(company.made()),
      next_id_(company.calendar().next_id()),
      balances_(masters_, [this](Date day) { return vouchers_on(day); }, company.books_from(), company.ending_at(),
                company.stock_in_accounts()) {
    // As generated, the highest alteration id is the last voucher's (its master id + 3), above
    // every master's.
    last_alter_ = next_id_ + 2;
    for (const auto& l : masters_.ledgers) last_alter_ = std::max(last_alter_, l.id);
    for (const auto& i : masters_.items) last_alter_ = std::max(last_alter_, i.id);
}

// The unused int only sets this apart from the copy constructor. balances_ is built anew because
// its callback captures this: a copied one would go on reading the earlier snapshot's vouchers.
Snapshot::Snapshot(const Snapshot& earlier, int)
    : company_(earlier.company_),
      masters_(earlier.masters_),
      changes_(earlier.changes_),
      last_alter_(earlier.last_alter_),
      next_id_(earlier.next_id_),
      balances_(masters_, [this](Date day) { return vouchers_on(day); }, earlier.company_.books_from(),
                earlier.company_.ending_at(), earlier.company_.stock_in_accounts()) {}

const std::string& Snapshot::name() const { return company_.name(); }
const std::string& Snapshot::guid() const { return company_.guid(); }
Date Snapshot::books_from() const { return company_.books_from(); }
Date Snapshot::ending_at() const { return company_.ending_at(); }

std::vector<Voucher> Snapshot::vouchers_on(Date day) const {
    std::vector<Voucher> out = company_.generated_on(day);
    if (changes_.current.empty()) return out;
    // Generated vouchers that were edited are taken from the changes, wherever they are now.
    std::erase_if(out, [&](const Voucher& v) { return changes_.current.count(v.id) > 0; });
    // put lists an id in by_day only when current holds a voucher for it, which the dereference
    // below relies on.
    auto arriving = changes_.by_day.find(day);
    if (arriving == changes_.by_day.end()) return out;
    for (std::uint32_t id : arriving->second) out.push_back(*changes_.current.at(id));
    // Tally lists a day's vouchers in the order they were first entered.
    std::sort(out.begin(), out.end(), [](const Voucher& a, const Voucher& b) { return a.id < b.id; });
    return out;
}

// Counts without generating the vouchers: 10 generated, 2 left and 1 arrived give 9. A voucher
// altered without changing its day is in both left and by_day, so it cancels out.
int Snapshot::voucher_count(Date day) const {
    int n = company_.calendar().voucher_count(day);
    if (auto left = changes_.left.find(day); left != changes_.left.end()) n -= left->second;
    if (auto arriving = changes_.by_day.find(day); arriving != changes_.by_day.end()) {
        n += static_cast<int>(arriving->second.size());
    }
    return n;
}

std::optional<Voucher> Snapshot::voucher(std::uint32_t id) const {
    // An entry holding nothing means deleted and must end the search here, or the generated
    // voucher would reappear.
    if (auto it = changes_.current.find(id); it != changes_.current.end()) return it->second;
    std::optional<Date> day = company_.calendar().day_of(id);
    if (!day) return std::nullopt;
    for (auto& v : company_.generated_on(*day)) {
        if (v.id == id) return v;
    }
    return std::nullopt;
}

Date Snapshot::last_voucher_date() const {
    Date last = company_.calendar().last_voucher();
    if (!changes_.by_day.empty()) last = std::max(last, changes_.by_day.rbegin()->first);
    // Deletions and moves may have emptied the last days.
    while (last > company_.books_from() && voucher_count(last) == 0) last = last.plus_days(-1);
    return last;
}

// left grows only at a generated voucher's first change; later ones find it in current and move it
// within by_day. Moved from 3 April to 5 May, then to 6 May, it leaves left at 1 for 3 April and
// is listed under 6 May alone.
void Snapshot::put(std::uint32_t id, std::optional<Voucher> now, std::vector<Date>& changed_months) {
    auto it = changes_.current.find(id);
    if (it != changes_.current.end()) {
        if (it->second) {
            Date was = it->second->date;
            auto& ids = changes_.by_day[was];
            std::erase(ids, id);
            // Empty days are erased so that last_voucher_date can take the last key as a day that
            // has vouchers.
            if (ids.empty()) changes_.by_day.erase(was);
            changed_months.push_back(month_of(was));
        }
    } else if (std::optional<Date> generated = company_.calendar().day_of(id)) {
        ++changes_.left[*generated];  // a generated voucher leaves its day for the changes
        changed_months.push_back(month_of(*generated));
    }
    if (now) {
        auto& ids = changes_.by_day[now->date];
        ids.push_back(id);
        changed_months.push_back(month_of(now->date));
    }
    changes_.current[id] = std::move(now);
}

std::shared_ptr<const Snapshot> Snapshot::edited(const std::vector<Edit>& edits) const {
    auto next = std::shared_ptr<Snapshot>(new Snapshot(*this, 0));
    std::vector<Date> changed_months;
    // If an edit throws, the half-edited copy is dropped and this snapshot stays as it was.
    for (const Edit& e : edits) next->apply(e, changed_months);
    next->balances_.take_over(balances_, changed_months);
    return next;
}

}  // namespace orvane::sim
