// The terminal of orvane-export: log lines, and on a real terminal one progress line below
// them (the company, the month's position, the vouchers so far, a time estimate, or why it
// waits for Tally) that is redrawn in place.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/sinks/sink.h"

namespace orvane::cli {

class Terminal {
public:
    // `live`: the stream is a terminal, so the progress line can be redrawn in place.
    Terminal(std::FILE* out, bool live) : out_(out), live_(live) {}
    // A whole line, above the progress line.
    void line(const std::string& text);
    void progress(const std::string& text);
    // Removes the progress line (at the end of the run, or when it is interrupted).
    void clear();

private:
    std::mutex mutex_;  // the interrupt's thread ends the progress line too
    std::FILE* out_;
    bool live_;
    std::string progress_;
};

// What the run did to one company, as the summary and the JSON report show it.
struct CompanyTotals {
    std::string company;
    std::optional<Date> first, last;  // the period read (after its masters)
};

// Passes every call on to the real sink and shows how far the run has come. It also counts
// what the run wrote: the rows per table of the companies it committed, the bytes Tally sent
// for the vouchers and each company's period, all from the run's own calls and events.
class ProgressSink final : public Sink {
public:
    ProgressSink(Sink& inner, Terminal& terminal, Clock& clock) : inner_(inner), terminal_(terminal), clock_(clock) {}

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> held_vouchers() override;
    void check_report(const std::vector<std::string>& lines, bool passed, Log& log) override;
    void run_event(const RunEvent& event) override;
    void finish() override;
    void abort(const std::string& message) override;
    HeldData* held_data() override { return inner_.held_data(); }
    std::optional<std::string> incremental_refused() override { return inner_.incremental_refused(); }

    // Held by every call into the real sink: whoever takes it (the interrupt) knows that no
    // file of the run is being written meanwhile. The run never calls in while holding it.
    std::timed_mutex& calls() { return calls_; }
    // Whether finish went through: the new data is in place.
    bool finished() const { return finished_; }

    // Rows of the committed companies, per table of TABLES.
    const std::array<std::int64_t, 19>& rows() const { return rows_; }
    const std::vector<CompanyTotals>& companies() const { return companies_; }
    std::int64_t tally_bytes() const { return tally_bytes_; }
    // The addresses of the Tallys that did not answer at all, in the order first met.
    const std::vector<std::string>& unreachable() const { return unreachable_; }

private:
    void show();
    CompanyTotals& current();

    Sink& inner_;
    Terminal& terminal_;
    Clock& clock_;
    std::timed_mutex calls_;
    bool finished_ = false;

    std::array<std::int64_t, 19> rows_{};
    std::array<std::int64_t, 19> company_rows_{};
    std::vector<CompanyTotals> companies_;
    std::int64_t tally_bytes_ = 0;
    std::vector<std::string> unreachable_;

    // The progress of the company being read.
    std::size_t run_companies_ = 0;  // from the run's start
    std::size_t company_number_ = 0;
    std::string company_;
    std::vector<Period> months_;
    std::size_t months_done_ = 0;
    double months_started_ = 0.0;  // monotonic, when its first month began
    double last_month_done_ = 0.0;
    std::int64_t vouchers_ = 0;
    std::string waiting_;  // why the run waits for Tally, until it moves on
};

// 1234567 -> "1,234,567".
std::string with_thousands(std::int64_t value);

// How long the rest takes, for a person: "under a minute", "about 3 min", "about 2 h 10 min".
std::string duration_estimate(double seconds);

}  // namespace orvane::cli
