/*
 * Wraps the real sink: calls are passed on to it, and the company, months and row counts gathered
 * on the way feed one live line at the foot of the terminal. The terminal guards that line with
 * its own mutex, while calls_ is held around the inner sink's writes and commits, so that the
 * interrupt handler in main can wait for a step in progress. Rows are counted per company first
 * and join the run's totals only once that company is committed.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "orvane/log/log.h"
#include "orvane/tables/catalogue.h"

namespace orvane::cli {

namespace {

// "\r" and the erase-line sequence put the cursor at the start of an empty line.
constexpr const char* ERASE = "\r\x1b[K";

// The position in TABLES doubles as the index into the row counters. An unknown name gives
// TABLES.size(), so callers compare the result with the array's size before using it.
std::size_t table_number(std::string_view name) {
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (TABLES[i] == name) return i;
    }
    return TABLES.size();
}

}  // namespace

std::string with_thousands(std::int64_t value) {
    // Built front to back (GCC 12 at -O2 takes an insert into the middle of the string for an
    // overlapping copy and warns).
    const std::string digits = std::to_string(value);
    const std::size_t sign = digits.starts_with('-') ? 1 : 0;
    std::string out = digits.substr(0, sign);
    for (std::size_t at = sign; at < digits.size(); ++at) {
        // A comma goes before a digit when the digits from there to the end are a multiple of
        // three: 1234567 gets one at index 1 (six left) and at 4 (three left), giving 1,234,567.
        // The first test keeps a comma from leading the number or following a minus sign, so
        // -123456 becomes -123,456.
        if (at > sign && (digits.size() - at) % 3 == 0) out.push_back(',');
        out.push_back(digits[at]);
    }
    return out;
}

std::string duration_estimate(double seconds) {
    if (seconds < 60) return "under a minute";
    // Rounded before the test for hours, so 3570 s (59.5 minutes) becomes 60 and reads "about 1 h
    // 0 min", not "about 60 min".
    long long minutes = std::llround(seconds / 60);
    if (minutes < 60) return "about " + std::to_string(minutes) + " min";
    return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// ---------------------------------------------------------------------------

void Terminal::line(const std::string& text) {
    // Lines can come from the run and from the interrupt thread at once; the lock keeps erase,
    // text and redraw together, so the progress line stays last.
    std::lock_guard lock(mutex_);
    if (live_ && !progress_.empty()) std::fputs(ERASE, out_);
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    if (live_ && !progress_.empty()) std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Terminal::progress(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!live_ || text == progress_) return;
    progress_ = text;
    std::fputs(ERASE, out_);
    std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Terminal::clear() {
    std::lock_guard lock(mutex_);
    if (!live_ || progress_.empty()) return;
    // Forgotten as well as erased, or the next line() would draw it again.
    progress_.clear();
    std::fputs(ERASE, out_);
    std::fflush(out_);
}

// ---------------------------------------------------------------------------

CompanyTotals& ProgressSink::current() {
    // Adds an entry only when the last one belongs to another company, so repeated calls for one
    // company share it.
    if (companies_.empty() || companies_.back().company != company_) companies_.push_back({company_, {}, {}});
    return companies_.back();
}

void ProgressSink::show() {
    std::string text;
    if (run_companies_ > 1) text += "[" + std::to_string(company_number_) + "/" + std::to_string(run_companies_) + "] ";
    text += company_ + ": ";
    if (!waiting_.empty()) {
        text += waiting_;
    } else if (months_.empty()) {
        text += "masters";
    } else {
        // The month being read is the one after those done, e.g. 4 of 12 with three done. The
        // limit keeps it at 12 once all are done, and at - 1 within the list.
        const std::size_t at = std::min(months_done_ + 1, months_.size());
        text += "month " + std::to_string(at) + " of " + std::to_string(months_.size()) + " (" +
                months_[at - 1].first.iso().substr(0, 7) + "), " + with_thousands(vouchers_) + " vouchers so far";
        // From the months done: the same pace for those left.
        if (months_done_ > 0 && months_done_ < months_.size()) {
            // Three of 12 months in 90 s make 30 s a month, so 270 s for the nine left; with 20 s
            // already spent on the current one, 250 s remain, shown as "about 4 min". A month
            // slower than the pace can push this below zero, hence the floor at 0.
            const double per_month = (last_month_done_ - months_started_) / static_cast<double>(months_done_);
            const double left = per_month * static_cast<double>(months_.size() - months_done_) -
                                (clock_.monotonic() - last_month_done_);
            text += ", " + duration_estimate(std::max(0.0, left)) + " left";
        }
    }
    terminal_.progress(text);
}

void ProgressSink::begin() {
    std::lock_guard lock(calls_);
    inner_.begin();
}

void ProgressSink::begin_company(const std::string& company) {
    company_ = company;
    ++company_number_;
    months_.clear();
    months_done_ = 0;
    vouchers_ = 0;
    waiting_.clear();
    company_rows_.fill(0);
    current();
    show();
    std::lock_guard lock(calls_);
    inner_.begin_company(company);
}

void ProgressSink::write(std::string_view table_name, const Rows& rows) {
    {
        // Released before the terminal is touched, so an interrupt waits for the inner write
        // alone. Rows are counted after it, so a write that throws adds nothing.
        std::lock_guard lock(calls_);
        inner_.write(table_name, rows);
    }
    if (std::size_t i = table_number(table_name); i < company_rows_.size())
        company_rows_[i] += static_cast<std::int64_t>(rows.size());
    // Rows have arrived, so the message about retrying no longer holds.
    waiting_.clear();
    if (table_name != "vouchers") return;
    vouchers_ += static_cast<std::int64_t>(rows.size());
    show();
}

void ProgressSink::commit_company(const std::string& company) {
    {
        std::lock_guard lock(calls_);
        inner_.commit_company(company);
    }
    // Reached only if the inner commit did not throw; until then the totals leave this company
    // out.
    for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i] += company_rows_[i];
    company_rows_.fill(0);
}

std::int64_t ProgressSink::keep_company(const std::string& company) {
    company_rows_.fill(0);  // what was written of it goes
    std::lock_guard lock(calls_);
    return inner_.keep_company(company);
}

std::vector<std::string> ProgressSink::loaded_companies() {
    std::lock_guard lock(calls_);
    return inner_.loaded_companies();
}

std::optional<std::vector<std::pair<std::string, std::int64_t>>> ProgressSink::held_vouchers() {
    std::lock_guard lock(calls_);
    return inner_.held_vouchers();
}

void ProgressSink::check_report(const std::vector<std::string>& lines, bool passed, Log& log) {
    terminal_.clear();  // the report and what follows stand without a progress line below them
    inner_.check_report(lines, passed, log);
}

void ProgressSink::run_event(const RunEvent& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RunStarted>) {
                run_companies_ = e.companies.size();
            } else if constexpr (std::is_same_v<E, CompanyPeriod>) {
                months_ = e.months;
                // The pace is measured from here, so time spent on the company before its period
                // was known does not lengthen the estimate.
                months_started_ = last_month_done_ = clock_.monotonic();
                current().first = e.first;
                current().last = e.last;
            } else if constexpr (std::is_same_v<E, MonthRead>) {
                months_done_ = static_cast<std::size_t>(e.index);
                last_month_done_ = clock_.monotonic();
                tally_bytes_ += e.bytes;
            } else if constexpr (std::is_same_v<E, CompanyKept>) {
                // Several companies may share one Tally; each address is kept once because main
                // prints a hint per entry.
                if (!e.unreachable_tally.empty() &&
                    std::find(unreachable_.begin(), unreachable_.end(), e.unreachable_tally) == unreachable_.end())
                    unreachable_.push_back(e.unreachable_tally);
            } else if constexpr (std::is_same_v<E, RowsCarried>) {
                // Carried rows count like written ones and reach the totals with the company's
                // commit.
                for (const auto& [table, count] : e.rows) {
                    if (std::size_t i = table_number(table); i < company_rows_.size()) company_rows_[i] += count;
                }
            } else if constexpr (std::is_same_v<E, CompanyRowsDropped>) {
                company_rows_.fill(0);
            } else if constexpr (std::is_same_v<E, TallyRetrying>) {
                waiting_ = format("Tally did not answer, trying again in %.0f s (attempt %d of %d)", e.wait, e.attempt,
                                  e.attempts);
            }
        },
        event);
    // Events before the first begin_company, when there is no name to show, draw nothing.
    if (!company_.empty()) show();
    inner_.run_event(event);
}

void ProgressSink::finish() {
    terminal_.clear();
    std::lock_guard lock(calls_);
    inner_.finish();
    // Set under the same lock as the inner finish, so an interrupt handler that gets the lock
    // cannot find the data in place and the flag still unset. If the inner call throws, it stays
    // false.
    finished_ = true;
}

void ProgressSink::abort(const std::string& message) {
    terminal_.clear();
    std::lock_guard lock(calls_);
    inner_.abort(message);
}

}  // namespace orvane::cli
