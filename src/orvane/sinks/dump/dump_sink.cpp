#include "orvane/sinks/dump/dump_sink.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "orvane/json/writer.h"
#include "orvane/platform/process.h"
#include "orvane/tables/catalogue.h"
#include "orvane/text/path.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The sink's own folder in DIR: a name nobody gives a folder of theirs, since a run that
// starts removes whatever an earlier, unfinished run left there.
constexpr const char* NEW_FOLDER = ".orvane-export-new";
// The lock of the runs writing into DIR; it stays in DIR between runs.
constexpr const char* LOCK_FILE = ".orvane-export.lock";

std::size_t table_index(std::string_view name) {
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (TABLES[i] == name) return i;
    }
    throw std::out_of_range("not a table of the export: " + std::string(name));
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::string& reason) {
    // Not a SyncError: a failing destination ends the run instead of keeping a company.
    // path.string() would be the ANSI code page on Windows, which throws on a folder named
    // outside it (a Hindi name on an English Windows) instead of giving the message.
    throw Error("cannot " + what + " " + text::path_to_utf8(path) + ": " + reason);
}

// The start of every line of a company: the encoding always writes the company column first.
std::string line_prefix(const std::string& company) {
    std::string prefix = "{\"company\": ";
    append_json_string(prefix, company);
    prefix += ", ";
    return prefix;
}

}  // namespace

DumpSink::DumpSink(fs::path dir, Clock& clock) : dir_(std::move(dir)), new_dir_(dir_ / NEW_FOLDER), clock_(clock) {}

DumpSink::~DumpSink() {
    if (active_) {
        try {
            drop_new_set();
        } catch (...) {  // a destructor must not throw; the leftovers are removed by the next run
        }
    }
}

fs::path DumpSink::staged(std::size_t table) const { return new_dir_ / (std::string(TABLES[table]) + ".jsonl"); }
fs::path DumpSink::current(std::size_t table) const { return dir_ / (std::string(TABLES[table]) + ".jsonl"); }

void DumpSink::open_all(std::ios::openmode mode) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        files_[i].open(staged(i), mode | std::ios::binary);
        if (!files_[i]) fail("create", staged(i), "the file does not open");
    }
}

void DumpSink::close_all() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i].is_open()) continue;
        files_[i].close();
        if (files_[i].fail()) fail("write", staged(i), "the file does not close cleanly (disk full?)");
    }
}

void DumpSink::begin() {
    std::error_code ec;
    created_dir_ = !fs::exists(dir_, ec);
    fs::create_directories(dir_, ec);
    if (ec) fail("create", dir_, ec.message());
    // Before anything in DIR is touched: another run's new set is not ours to remove.
    try {
        lock_ = platform::FileLock::try_lock(dir_ / LOCK_FILE);
        if (!lock_) {
            // The holder's description: its local time and its host, a line each.
            std::string holder = platform::FileLock::description(dir_ / LOCK_FILE);
            std::size_t line = holder.find('\n');
            std::string since = holder.substr(0, line);
            std::string host = line == std::string::npos ? "" : holder.substr(line + 1, holder.find('\n', line + 1) - line - 1);
            throw Error("another run is writing into " + dir_.string() + " since " + (since.empty() ? "a moment ago" : since) +
                        " from " + (host.empty() ? "an unknown host" : host));
        }
        platform::ProcessIdentity me = platform::this_process();
        lock_->describe(clock_.now_local().iso() + "\n" + platform::host_name() + "\nprocess " + std::to_string(me.id) + "\n");
    } catch (const std::system_error& e) {
        fail("lock", dir_ / LOCK_FILE, e.what());
    }
    // A new set left over by a run that died half-way is never finished: start afresh.
    fs::remove_all(new_dir_, ec);
    fs::create_directory(new_dir_, ec);
    if (ec) fail("create", new_dir_, ec.message());
    active_ = true;
    open_all(std::ios::out | std::ios::trunc);
    company_.clear();
}

void DumpSink::begin_company(const std::string& company) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        files_[i].flush();
        auto at = files_[i].tellp();
        if (!files_[i] || at < 0) fail("write", staged(i), "the file cannot be written");
        company_start_[i] = static_cast<std::uintmax_t>(at);
    }
    company_ = company;
}

void DumpSink::write(std::string_view table_name, const Rows& rows) {
    std::size_t i = table_index(table_name);
    const Table& t = table(table_name);
    // The JSON lines put a line feed between rows; every line of the file ends with one.
    std::string lines;
    if (!rows.empty()) {
        lines = json_lines(t, std::span<const Row>(rows));
        lines.push_back('\n');
    }
    files_[i].write(lines.data(), static_cast<std::streamsize>(lines.size()));
    if (!files_[i]) fail("write", staged(i), "the file cannot be written (disk full?)");
}

void DumpSink::commit_company(const std::string&) { company_.clear(); }

std::int64_t DumpSink::keep_company(const std::string& company) {
    if (!company_.empty() && company_ == company) {
        // Drop what this run wrote for the company: cut every file back to where it began.
        close_all();
        for (std::size_t i = 0; i < files_.size(); ++i) {
            std::error_code ec;
            fs::resize_file(staged(i), company_start_[i], ec);
            if (ec) fail("cut back", staged(i), ec.message());
        }
        open_all(std::ios::out | std::ios::app);
    }
    company_.clear();

    const std::string prefix = line_prefix(company);
    std::int64_t vouchers = 0;
    std::string line;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::ifstream old(current(i), std::ios::binary);
        if (!old) continue;  // no previous file: nothing to carry
        while (std::getline(old, line)) {
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            line.push_back('\n');
            files_[i].write(line.data(), static_cast<std::streamsize>(line.size()));
            if (TABLES[i] == "vouchers") ++vouchers;
        }
        if (old.bad()) fail("read", current(i), "the file cannot be read");
        if (!files_[i]) fail("write", staged(i), "the file cannot be written (disk full?)");
    }
    return vouchers;
}

std::vector<std::string> DumpSink::loaded_companies() {
    std::vector<std::string> names;
    fs::path path = current(table_index("companies"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return names;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        auto row = nlohmann::json::parse(line, nullptr, false);
        auto company = row.is_object() ? row.find("company") : row.end();
        if (row.is_discarded() || !row.is_object() || company == row.end() || !company->is_string()) {
            fail("read", path, "line " + std::to_string(number) + " is not a row of companies");
        }
        std::string name = company->get<std::string>();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

void DumpSink::finish() {
    close_all();
    // Each rename replaces one old file at once; a failed run never gets here, so DIR keeps
    // its old set whole.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::error_code ec;
        fs::rename(staged(i), current(i), ec);
        if (ec) fail("replace", current(i), ec.message());
    }
    std::error_code ec;
    fs::remove_all(new_dir_, ec);
    active_ = false;
    lock_.reset();
}

void DumpSink::abort(const std::string&) {
    if (active_) drop_new_set();
    lock_.reset();
}

void DumpSink::drop_new_set() {
    active_ = false;
    for (auto& f : files_) {
        if (f.is_open()) f.close();
    }
    std::error_code ec;
    fs::remove_all(new_dir_, ec);
    if (created_dir_) {
        // A folder this run made goes again, its lock file with it (only when nothing else is
        // inside).
        fs::remove(dir_ / LOCK_FILE, ec);
        lock_.reset();
        fs::remove(dir_, ec);
    }
}

}  // namespace orvane
