#include "progress.h"

#include "orvane/tables/catalogue.h"

namespace orvane::cli {

// "\r" and the erase-line sequence put the cursor at the start of an empty line.
static constexpr const char* ERASE = "\r\x1b[K";

void Terminal::line(const std::string& text) {
    if (live_ && !progress_.empty()) std::fputs(ERASE, out_);
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    if (live_ && !progress_.empty()) std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Terminal::progress(const std::string& text) {
    if (!live_ || text == progress_) return;
    progress_ = text;
    std::fputs(ERASE, out_);
    std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Terminal::clear() {
    if (!live_ || progress_.empty()) return;
    progress_.clear();
    std::fputs(ERASE, out_);
    std::fflush(out_);
}

void ProgressSink::begin_company(const std::string& company) {
    company_ = company;
    month_.clear();
    vouchers_ = 0;
    terminal_.progress(company_ + ": masters");
    inner_.begin_company(company);
}

void ProgressSink::write(std::string_view table_name, const Rows& rows) {
    inner_.write(table_name, rows);
    if (table_name != "vouchers") return;
    vouchers_ += static_cast<std::int64_t>(rows.size());
    if (!rows.empty()) {
        static const std::size_t date_at = table("vouchers").index("date");
        month_ = std::get<Date>(rows.back()[date_at]).iso().substr(0, 7);
    }
    terminal_.progress(company_ + " " + month_ + ": " + std::to_string(vouchers_) + " vouchers");
}

void ProgressSink::finish() {
    terminal_.clear();
    inner_.finish();
}

void ProgressSink::abort(const std::string& message) {
    terminal_.clear();
    inner_.abort(message);
}

}  // namespace orvane::cli
