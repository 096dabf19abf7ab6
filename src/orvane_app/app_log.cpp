#include "orvane_app/app_log.h"

#include <memory>

#include "orvane_app/platform/system.h"
#include "orvane_app/settings.h"

namespace orvane::app {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path file, std::uint64_t max_bytes, int backups, Clock& clock)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups), clock_(clock) {
    open();
}

void RotatingFile::open() {
    out_.close();
    out_.clear();
    out_.open(file_, std::ios::binary | std::ios::app);
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFile::rotate() {
    out_.close();
    std::error_code ec;
    auto numbered = [&](int n) {
        fs::path p = file_;
        p += "." + std::to_string(n);
        return p;
    };
    fs::remove(numbered(backups_), ec);
    for (int n = backups_ - 1; n >= 1; --n) {
        if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    if (backups_ >= 1)
        fs::rename(file_, numbered(1), ec);
    else
        fs::remove(file_, ec);
    open();
}

void RotatingFile::write(LogLevel level, const std::string& message) {
    std::string line = clock_.now_local().iso();
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += message;
    line += platform::LINE_END;

    std::lock_guard lock(mutex_);
    // An empty file is never rotated: a single line longer than the limit would otherwise
    // push a real backup out for an empty one.
    if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (!out_.is_open() || !out_) open();
    // A line that cannot be written (disk full, file gone) is lost; logging must never end
    // the work that logs.
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    if (out_) {
        size_ += line.size();
    } else {
        out_.clear();
        open();
    }
}

Log& app_log() {
    static Log* log = new Log();  // lives until the process ends, whatever thread logs last
    return *log;
}

Log& setup_log() { return setup_log(data_dir()); }

Log& setup_log(const fs::path& folder, Clock& clock) {
    static std::mutex setting_up;
    std::lock_guard lock(setting_up);
    Log& log = app_log();
    if (log.has_writers()) return log;
    fs::create_directories(folder / "logs");
    auto file = std::make_shared<RotatingFile>(folder / "logs" / "orvane.log", LOG_MAX_BYTES, LOG_BACKUPS, clock);
    log.attach([file](LogLevel level, const std::string& message) { file->write(level, message); });
    return log;
}

void CallbackHandler::operator()(LogLevel level, const std::string& message) const noexcept {
    try {
        callback_(level_name(level), message);
    } catch (...) {
        // Swallowed on purpose (see the class).
    }
}

}  // namespace orvane::app
