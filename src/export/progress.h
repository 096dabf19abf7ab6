// The terminal of orvane-export: log lines, and on a real terminal one progress line below
// them (company, month, vouchers so far) that is redrawn in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "orvane/sinks/sink.h"

namespace orvane::cli {

class Terminal {
public:
    // `live`: the stream is a terminal, so the progress line can be redrawn in place.
    Terminal(std::FILE* out, bool live) : out_(out), live_(live) {}
    // A whole line, above the progress line.
    void line(const std::string& text);
    void progress(const std::string& text);
    // Removes the progress line (at the end of the run).
    void clear();

private:
    std::FILE* out_;
    bool live_;
    std::string progress_;
};

// Passes every call on to the real sink and shows how far the run has come.
class ProgressSink final : public Sink {
public:
    ProgressSink(Sink& inner, Terminal& terminal) : inner_(inner), terminal_(terminal) {}

    void begin() override { inner_.begin(); }
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override { inner_.commit_company(company); }
    std::int64_t keep_company(const std::string& company) override { return inner_.keep_company(company); }
    std::vector<std::string> loaded_companies() override { return inner_.loaded_companies(); }
    void check_report(const std::vector<std::string>& lines, bool passed, Log& log) override {
        inner_.check_report(lines, passed, log);
    }
    void finish() override;
    void abort(const std::string& message) override;
    HeldData* held_data() override { return inner_.held_data(); }
    std::optional<std::string> incremental_refused() override { return inner_.incremental_refused(); }

private:
    Sink& inner_;
    Terminal& terminal_;
    std::string company_;
    std::string month_;
    std::int64_t vouchers_ = 0;
};

}  // namespace orvane::cli
