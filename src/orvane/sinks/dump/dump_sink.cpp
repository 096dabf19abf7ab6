/*
 * Writes an export as one JSON-lines file per table, building the new set in a folder inside the
 * destination and moving it over the previous set at the end. begin() takes the lock and opens the
 * staged files; a company then runs from begin_company() through write() to commit_company(), or
 * is cut back to its starting offsets by discard() or keep_company(). The reading methods look at
 * the previous set, which stays in place until finish(), so an incremental run can query it and
 * carry lines from it while the new files grow. abort() and the destructor throw the new set away.
 */
#include "orvane/sinks/dump/dump_sink.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "orvane/json/row_reader.h"
#include "orvane/json/writer.h"
#include "orvane/platform/process.h"
#include "orvane/sinks/dump/lines.h"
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
// The record beside the rows (CompanyState): a JSON line per company.
constexpr const char* STATE_FILE = ".orvane-export-state.jsonl";

// The index also selects the staged stream and the company's start offset, so those arrays must
// keep the order of TABLES.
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
    // Lines are matched to a company by these bytes alone, so spacing and escaping must equal what
    // the row encoding writes. The closing quote and comma are part of the prefix: "Acme" does not
    // match a line of "Acme Ltd".
    std::string prefix = "{\"company\": ";
    append_json_string(prefix, company);
    prefix += ", ";
    return prefix;
}

}  // namespace

DumpSink::DumpSink(fs::path dir, Clock& clock) : dir_(std::move(dir)), new_dir_(dir_ / NEW_FOLDER), clock_(clock) {}

DumpSink::~DumpSink() {
    // active_ is set only after begin() holds the lock and has made the folder. A run that found
    // the destination locked therefore leaves the other run's new set alone.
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
        // Binary mode keeps a line feed one byte on Windows too, so the text written and the
        // offsets used for cutting back agree.
        files_[i].open(staged(i), mode | std::ios::binary);
        if (!files_[i]) fail("create", staged(i), "the file does not open");
    }
}

void DumpSink::close_all() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Streams already closed are passed over, so the method can run again after it has closed
        // some or all of them.
        if (!files_[i].is_open()) continue;
        files_[i].close();
        // The last buffered bytes are written by close(), so a full disk may show up only here.
        if (files_[i].fail()) fail("write", staged(i), "the file does not close cleanly (disk full?)");
    }
}

void DumpSink::begin() {
    std::error_code ec;
    // Must be asked before the folder is created: drop_new_set() uses the answer to decide whether
    // the folder should go again.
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
            // For "T\nhost1\nprocess 42\n" the first line feed is at 1 and the next at 7, so the
            // host is the 7 - 1 - 1 = 5 characters from 2. Without a second line feed the count
            // becomes huge and substr takes the rest of the text.
            std::string host = line == std::string::npos ? "" : holder.substr(line + 1, holder.find('\n', line + 1) - line - 1);
            throw Error("another run is writing into " + dir_.string() + " since " + (since.empty() ? "a moment ago" : since) +
                        " from " + (host.empty() ? "an unknown host" : host));
        }
        platform::ProcessIdentity me = platform::this_process();
        // The order of these lines is what the message for a blocked run reads back: time first,
        // host second.
        lock_->describe(clock_.now_local().iso() + "\n" + platform::host_name() + "\nprocess " + std::to_string(me.id) + "\n");
    } catch (const std::system_error& e) {
        fail("lock", dir_ / LOCK_FILE, e.what());
    }
    // A new set left over by a run that died half-way is never finished: start afresh.
    fs::remove_all(new_dir_, ec);
    fs::create_directory(new_dir_, ec);
    if (ec) fail("create", new_dir_, ec.message());
    // Set before the files are opened, so that if one fails to open, abort() or the destructor
    // still removes the folder and the files already created.
    active_ = true;
    open_all(std::ios::out | std::ios::trunc);
    company_.clear();
    states_.clear();
}

void DumpSink::begin_company(const std::string& company) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Flushing first brings out a failed write of the earlier companies here, before their
        // bytes are counted into the offset.
        files_[i].flush();
        auto at = files_[i].tellp();
        if (!files_[i] || at < 0) fail("write", staged(i), "the file cannot be written");
        // The byte length to which cut_back() shortens the file if this company is dropped;
        // everything before it belongs to companies already dealt with.
        company_start_[i] = static_cast<std::uintmax_t>(at);
    }
    company_ = company;
    // Carried lines and the record belong to one company, so carry() and record() must be called
    // after this method, not before.
    stop_carrying();
    pending_state_.reset();
}

void DumpSink::write(std::string_view table_name, const Rows& rows) {
    std::size_t i = table_index(table_name);
    const Table& t = table(table_name);
    if (!rows.empty()) {
        for (auto& f : carried_) {
            if (f->table != i) continue;
            // Carried lines dated before these rows come first, as a full reload writes them.
            std::size_t date_at = f->date_at;
            Date first = std::get<Date>(rows.front()[date_at]);
            // The rows of a batch need not be sorted, so the earliest date is searched for. With
            // carried lines of 1, 5 and 9 June and rows of 7 and 5 June, only the line of 1 June
            // goes out first; those of 5 and 9 June wait for a later batch or the commit.
            for (const Row& row : rows) first = std::min(first, std::get<Date>(row[date_at]));
            flush_carried(*f, first);
        }
    }
    // The JSON lines put a line feed between rows; every line of the file ends with one.
    std::string lines;
    // An empty batch must add no bytes: the line feed alone would put an empty line into the file.
    if (!rows.empty()) {
        lines = json_lines(t, std::span<const Row>(rows));
        lines.push_back('\n');
    }
    files_[i].write(lines.data(), static_cast<std::streamsize>(lines.size()));
    if (!files_[i]) fail("write", staged(i), "the file cannot be written (disk full?)");
}

void DumpSink::commit_company(const std::string& company) {
    // No date limit: carried lines not yet written, those dated on or after the last batch
    // included, go out now. This must come before stop_carrying(), which forgets them.
    for (auto& f : carried_) flush_carried(*f, std::nullopt);
    stop_carrying();
    // The record joins the new set only with the commit. A company committed without record() gets
    // no line, and state() then returns nothing for it in the next run.
    if (pending_state_) states_.emplace_back(company, std::move(*pending_state_));
    pending_state_.reset();
    // From here on carry(), record() and discard() refuse this company until begin_company() names
    // it again.
    company_.clear();
}

void DumpSink::cut_back() {
    // Closing comes first because buffered bytes written after the resize would land behind the
    // cut. A company that began at byte 1200 and reached 1500 leaves the file at 1200 again.
    close_all();
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::error_code ec;
        fs::resize_file(staged(i), company_start_[i], ec);
        if (ec) fail("cut back", staged(i), ec.message());
    }
    // Append mode keeps the earlier companies' lines; opening with trunc, as begin() does, would
    // empty the files.
    open_all(std::ios::out | std::ios::app);
}

void DumpSink::discard(const std::string& company) {
    // company_ and the start offsets stay as they are after a discard, so the same company can be
    // written again from the same place, or handed to keep_company().
    if (company_ != company) throw std::logic_error("discard outside the company's export");
    stop_carrying();
    pending_state_.reset();
    cut_back();
}

std::int64_t DumpSink::keep_company(const std::string& company) {
    stop_carrying();
    pending_state_.reset();
    // Drop what this run wrote for the company: cut every file back to where it began.
    if (!company_.empty() && company_ == company) cut_back();
    company_.clear();
    // The old record is copied along with the old lines; the state file is written anew by
    // finish(), so without this the company would lose its record.
    if (auto kept = state(company)) {
        nlohmann::json line = {{"company", company}, {"row_rules", kept->row_rules}, {"full_reload_bytes", kept->full_reload_bytes}};
        states_.emplace_back(company, line.dump());
    }

    const std::string prefix = line_prefix(company);
    std::int64_t vouchers = 0;
    std::string line;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::ifstream old(current(i), std::ios::binary);
        if (!old) continue;  // no previous file: nothing to carry
        while (std::getline(old, line)) {
            // Lines are copied as bytes without being parsed, so the kept rows come out exactly as
            // the previous run wrote them.
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            // getline removes the line feed, so it is put back; a last line that had none gets
            // one, and the next company starts on a line of its own.
            line.push_back('\n');
            files_[i].write(line.data(), static_cast<std::streamsize>(line.size()));
            if (TABLES[i] == "vouchers") ++vouchers;
        }
        // The loop ends in the same way at the end of the file and on a read error; only bad()
        // tells them apart, and a short copy must not pass as the whole.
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
        // With exceptions off, broken JSON comes back as a discarded value, so it takes the same
        // path as a row without a company name and the message can give the line number.
        auto row = nlohmann::json::parse(line, nullptr, false);
        auto company = row.is_object() ? row.find("company") : row.end();
        if (row.is_discarded() || !row.is_object() || company == row.end() || !company->is_string()) {
            fail("read", path, "line " + std::to_string(number) + " is not a row of companies");
        }
        std::string name = company->get<std::string>();
        // Names keep the order of their first line, and a company with several lines is listed
        // once.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::vector<std::pair<std::string, std::int64_t>>> DumpSink::held_vouchers() {
    std::vector<std::pair<std::string, std::int64_t>> held;
    std::vector<std::string> prefixes;
    for (std::string& name : loaded_companies()) {
        // Built before the name is moved away on the next line; prefixes[i] and held[i] must stay
        // the same company, as the count below relies on it.
        prefixes.push_back(line_prefix(name));
        held.emplace_back(std::move(name), 0);
    }
    if (held.empty()) return held;
    const fs::path path = current(table_index("vouchers"));
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // Without a vouchers file the loop does not run and the companies are returned with a count of
    // 0.
    while (in && std::getline(in, line)) {
        for (std::size_t i = 0; i < prefixes.size(); ++i) {
            if (line.compare(0, prefixes[i].size(), prefixes[i]) == 0) {
                ++held[i].second;
                // The names are distinct and a prefix includes the closing quote, so a line can
                // match one company at most.
                break;
            }
        }
    }
    if (in.bad()) fail("read", path, "the file cannot be read");
    return held;
}

void DumpSink::finish() {
    // Closed before the first replacement, so that a late write error ends the run while the old
    // set is still untouched.
    close_all();
    {
        std::ofstream out(new_dir_ / STATE_FILE, std::ios::binary | std::ios::trunc);
        for (const auto& [company, line] : states_) out << line << '\n';
        // Closed by hand because the stream's destructor would swallow a failure of the last
        // write.
        out.close();
        if (!out) fail("write", new_dir_ / STATE_FILE, "the file cannot be written (disk full?)");
    }
    // Each rename replaces one old file at once; a failed run never gets here, so DIR keeps
    // its old set whole. The old record goes first and the new one comes last: files left
    // half replaced by a crash have no record, and the next incremental run reads them in
    // full instead of carrying a mix.
    {
        std::error_code ec;
        // In a first run there is no old record: remove() then returns false and sets no error.
        fs::remove(state_path(), ec);
        if (ec) fail("replace", state_path(), ec.message());
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::error_code ec;
        fs::rename(staged(i), current(i), ec);
        if (ec) fail("replace", current(i), ec.message());
    }
    std::error_code ec;
    fs::rename(new_dir_ / STATE_FILE, state_path(), ec);
    if (ec) fail("replace", state_path(), ec.message());
    // A failure here is ignored, since the data is already in place and begin() of the next run
    // removes what is left.
    fs::remove_all(new_dir_, ec);
    active_ = false;
    // Released only after the last rename and the clean-up, so that no other run can start on a
    // folder still being changed.
    lock_.reset();
    states_.clear();
}

void DumpSink::abort(const std::string&) {
    // Without an active set, as when begin() failed before creating one, there is nothing to
    // remove and only the lock is given back.
    if (active_) drop_new_set();
    lock_.reset();
}

void DumpSink::drop_new_set() {
    active_ = false;
    stop_carrying();
    states_.clear();
    for (auto& f : files_) {
        // Closed before the folder is removed, as Windows does not normally delete a file that is
        // open. Errors are not looked at because the contents are being dropped.
        if (f.is_open()) f.close();
    }
    std::error_code ec;
    fs::remove_all(new_dir_, ec);
    if (created_dir_) {
        // A folder this run made goes again, its lock file with it (only when nothing else is
        // inside).
        fs::remove(dir_ / LOCK_FILE, ec);
        lock_.reset();
        // fs::remove takes away a folder only when it is empty, so files that came from elsewhere
        // keep it in place.
        fs::remove(dir_, ec);
    }
}


// ---------------------------------------------------------------------------
// What the previous files hold, for an incremental run

fs::path DumpSink::state_path() const { return dir_ / STATE_FILE; }

template <class Each>
void DumpSink::each_line(std::size_t i, const std::string& company, Each&& each) {
    std::ifstream in(current(i), std::ios::binary);
    if (!in) return;  // no previous file: nothing held
    const std::string prefix = line_prefix(company);
    std::string line;
    while (std::getline(in, line)) {
        // The callback gets the loop's own buffer, which the next line overwrites, so it must copy
        // what it wants to keep. An exception from it ends the reading and reaches the caller.
        if (line.compare(0, prefix.size(), prefix) == 0) each(line);
    }
    if (in.bad()) fail("read", current(i), "the file cannot be read");
}

namespace {

// `why` completes the sentence after "a line", as in "a line has no date".
[[noreturn]] void not_a_row(const fs::path& path, const std::string& why) {
    throw Error("cannot read " + text::path_to_utf8(path) + ": a line " + why);
}

}  // namespace

Rows DumpSink::rows(const std::string& company, std::string_view table_name) {
    std::size_t i = table_index(table_name);
    const Table& t = table(table_name);
    Rows out;
    // Reads the previous set, so rows written in this run do not appear before finish(). A missing
    // file gives no rows, while one line that cannot be read ends the call with an error.
    each_line(i, company, [&](const std::string& line) {
        try {
            out.push_back(json::read_row(t, line));
        } catch (const json::RowError& e) {
            not_a_row(current(i), e.what());
        }
    });
    return out;
}

std::optional<CompanyState> DumpSink::state(const std::string& company) {
    std::ifstream in(state_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;  // not ours: as if nothing were recorded
        auto name = j.find("company"), rules = j.find("row_rules"), bytes = j.find("full_reload_bytes");
        if (name == j.end() || !name->is_string() || name->get<std::string>() != company) continue;
        // The first line naming the company decides. If its numbers are missing or not integers
        // (12.0 counts as a float), the company is treated as having no record, and later lines
        // are not tried.
        if (rules == j.end() || !rules->is_number_integer() || bytes == j.end() || !bytes->is_number_integer()) {
            return std::nullopt;
        }
        return CompanyState{rules->get<std::int64_t>(), bytes->get<std::int64_t>()};
    }
    return std::nullopt;
}

void DumpSink::vouchers(const std::string& company, const std::function<void(const HeldVoucher&)>& each) {
    std::size_t i = table_index("vouchers");
    const Table& t = table("vouchers");
    const std::size_t guid_at = t.index("guid"), alter_at = t.index("alter_id"), date_at = t.index("date");
    each_line(i, company, [&](const std::string& line) {
        // Takes the three members by position instead of parsing the row, so the columns' indexes
        // in the table must match the order of members in the line.
        auto guid = jsonl::member(line, guid_at), alter = jsonl::member(line, alter_at), date = jsonl::member(line, date_at);
        std::optional<std::string> text = guid ? jsonl::text_of(*guid) : std::nullopt;
        std::optional<Date> day = date ? jsonl::date_of(*date) : std::nullopt;
        std::int64_t alter_id = 0;
        // The number must use up the whole member: "42" ends exactly at its end, while for "42.5"
        // from_chars stops at the point and the line is refused.
        bool whole = alter && std::from_chars(alter->data(), alter->data() + alter->size(), alter_id).ptr ==
                                  alter->data() + alter->size();
        if (!text || !day || !whole) not_a_row(current(i), "is not a row of vouchers");
        each(HeldVoucher{*text, alter_id, *day});
    });
}

std::vector<std::pair<std::string, std::string>> DumpSink::base_types(const std::string& company) {
    std::size_t i = table_index("vouchers");
    const Table& t = table("vouchers");
    const std::size_t type_at = t.index("voucher_type"), base_at = t.index("base_voucher_type");
    std::vector<std::pair<std::string, std::string>> out;
    each_line(i, company, [&](const std::string& line) {
        auto type = jsonl::member(line, type_at), base = jsonl::member(line, base_at);
        std::optional<std::string> a = type ? jsonl::text_of(*type) : std::nullopt, b = base ? jsonl::text_of(*base) : std::nullopt;
        if (!a || !b) not_a_row(current(i), "is not a row of vouchers");
        std::pair<std::string, std::string> pair{std::move(*a), std::move(*b)};
        // Searched against the distinct pairs found so far, so the result keeps the order of first
        // appearance and the cost depends on how many different pairs there are.
        if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
    });
    return out;
}

std::array<Rows, 6> DumpSink::voucher_rows(const std::string& company, const std::vector<std::string>& guids) {
    std::unordered_set<std::string> wanted(guids.begin(), guids.end());
    std::array<Rows, 6> out;
    for (std::size_t k = 0; k < VOUCHER_TABLES.size(); ++k) {
        std::size_t i = table_index(VOUCHER_TABLES[k]);
        const Table& t = table(VOUCHER_TABLES[k]);
        // The first table holds the vouchers themselves, keyed by "guid"; the others point to
        // their voucher through "voucher_guid". out[k] holds the rows of VOUCHER_TABLES[k].
        const std::size_t guid_at = t.index(k == 0 ? "guid" : "voucher_guid");
        each_line(i, company, [&](const std::string& line) {
            auto raw = jsonl::member(line, guid_at);
            std::optional<std::string> guid = raw ? jsonl::text_of(*raw) : std::nullopt;
            if (!guid) not_a_row(current(i), std::string("is not a row of ") + std::string(VOUCHER_TABLES[k]));
            // Checked before read_row(), so that only lines of wanted vouchers are parsed in full.
            // A GUID that the old files do not hold simply yields no rows.
            if (!wanted.count(*guid)) return;
            try {
                out[k].push_back(json::read_row(t, line));
            } catch (const json::RowError& e) {
                not_a_row(current(i), e.what());
            }
        });
    }
    return out;
}

// Reads the old files once to filter, count and sum, and leaves a second stream standing at the
// first line to carry. Nothing is written here: write() and commit_company() move the lines over,
// through flush_carried().
CarriedRows DumpSink::carry(const std::string& company, const std::vector<std::string>& except, Date closing_before) {
    if (company_ != company) throw std::logic_error("carry outside the company's export");
    if (!carried_.empty()) throw std::logic_error("carry called twice for one company");
    // Kept in members because advance() reads the files a second time and must choose the same
    // lines that are counted here.
    except_ = std::unordered_set<std::string>(except.begin(), except.end());
    closing_before_ = closing_before;
    CarriedRows out;
    auto month_of = [](Date d) { return Date{d.year, d.month, 1}; };

    // The sums the checks take, and the lines per month, in one pass over each previous file.
    const Table& ledger_t = table("voucher_ledger_entries");
    const std::size_t l_guid = ledger_t.index("voucher_guid"), l_ledger = ledger_t.index("ledger"),
                      l_amount = ledger_t.index("amount");
    std::unordered_map<std::string, Decimal> unbalanced;  // voucher GUID to its lines' sum, when not zero
    std::vector<std::unique_ptr<CarriedFile>> files;
    // Ledger lines before vouchers: a voucher's row takes its sum from them.
    for (std::size_t k : {1, 0, 2, 3, 4, 5, 6}) {
        // Index 6 lies past the voucher tables and stands for the monthly closings, which are
        // chosen by date and not by GUID.
        std::string_view name = k < VOUCHER_TABLES.size() ? VOUCHER_TABLES[k] : "stock_item_monthly_closing";
        const Table& t = table(name);
        auto f = std::make_unique<CarriedFile>();
        f->table = table_index(name);
        f->by_guid = k < VOUCHER_TABLES.size();
        f->date_at = t.index(f->by_guid ? "date" : "as_of");
        f->guid_at = f->by_guid ? t.index(k == 0 ? "guid" : "voucher_guid") : 0;
        // Creates the table's entry even when no line is carried, so the caller finds an empty map
        // of months for it.
        auto& months = out.by_month[std::string(name)];
        // Ledger lines of one voucher stand together: its sum is complete when the next begins.
        std::string voucher;
        Decimal voucher_sum;
        auto close_voucher = [&] {
            // Lines of 100 and -100 sum to zero and leave no entry; 100 and -90 leave 10 under the
            // voucher's GUID, which the pass over vouchers looks up.
            if (!voucher.empty() && !voucher_sum.is_zero()) unbalanced[voucher] = voucher_sum;
            voucher.clear();
            voucher_sum = Decimal();
        };
        std::size_t carried_lines = 0;
        each_line(f->table, company, [&](const std::string& line) {
            auto raw_date = jsonl::member(line, f->date_at);
            std::optional<Date> date = raw_date ? jsonl::date_of(*raw_date) : std::nullopt;
            if (!date) not_a_row(current(f->table), "has no date");
            if (f->by_guid) {
                auto raw_guid = jsonl::member(line, f->guid_at);
                std::optional<std::string> guid = raw_guid ? jsonl::text_of(*raw_guid) : std::nullopt;
                if (!guid) not_a_row(current(f->table), "has no voucher GUID");
                if (except_.count(*guid)) return;
            } else if (!(*date < closing_before)) {
                return;
            }
            ++carried_lines;
            ++months[month_of(*date)];
            // Only these tables feed the sums; for the others the date and the GUID are enough, so
            // their rows are not parsed in full.
            if (name == "vouchers" || name == "voucher_ledger_entries" || name == "voucher_inventory_entries" ||
                name == "stock_item_monthly_closing") {
                Row row;
                try {
                    row = json::read_row(t, line);
                } catch (const json::RowError& e) {
                    not_a_row(current(f->table), e.what());
                }
                if (name == "voucher_ledger_entries") {
                    const std::string& guid = std::get<std::string>(row[l_guid]);
                    if (guid != voucher) {
                        close_voucher();
                        voucher = guid;
                    }
                    const Decimal& amount = std::get<Decimal>(row[l_amount]);
                    voucher_sum += amount;
                    out.sums.ledger_amounts[std::get<std::string>(row[l_ledger])] += amount;
                } else if (name == "voucher_inventory_entries") {
                    out.sums.item_month_quantities[{std::get<std::string>(row[t.index("stock_item")]), month_of(*date)}] +=
                        std::get<Decimal>(row[t.index("quantity")]);
                } else if (name == "vouchers") {
                    ++out.sums.vouchers;
                    // Finds an entry only because the ledger lines were read first; with the
                    // tables in their plain order the map would still be empty here.
                    auto it = unbalanced.find(std::get<std::string>(row[t.index("guid")]));
                    if (it != unbalanced.end()) {
                        out.sums.unbalanced.push_back({*date, std::get<std::string>(row[t.index("voucher_type")]),
                                                       std::get<std::string>(row[t.index("voucher_number")]), it->second});
                    }
                } else {
                    // A new entry begins whenever the date differs from the previous line's, so
                    // the lines of one month end must stand together to form a single entry.
                    if (out.sums.month_ends.empty() || out.sums.month_ends.back().as_of != *date) {
                        out.sums.month_ends.push_back({*date, {}, Decimal()});
                    }
                    auto& month_end = out.sums.month_ends.back();
                    month_end.closing[std::get<std::string>(row[t.index("stock_item")])] =
                        std::get<Decimal>(row[t.index("closing_quantity")]);
                    month_end.value += std::get<Decimal>(row[t.index("closing_value")]);
                }
            }
        });
        // The last voucher has no following line to close it, so its sum is settled here. For
        // tables other than the ledger lines `voucher` is empty and this does nothing.
        close_voucher();
        if (carried_lines > 0) {
            f->in.open(current(f->table), std::ios::binary);
            if (!f->in) fail("read", current(f->table), "the file does not open");
            // Loads the first carried line, so that next_date is set before write() compares it
            // with the new rows.
            advance(*f);
        }
        files.push_back(std::move(f));
    }
    // Handed over only after all the files were read, so an exception on the way leaves no partly
    // filled list for write() to use.
    carried_ = std::move(files);
    return out;
}

bool DumpSink::advance(CarriedFile& f) {
    // An empty next_date means there is nothing left to carry; it is cleared first so that an
    // exhausted file cannot offer its last line again.
    f.next_date.reset();
    if (!f.in.is_open()) return false;
    const std::string prefix = line_prefix(company_);
    while (std::getline(f.in, f.next)) {
        if (f.next.compare(0, prefix.size(), prefix) != 0) continue;
        auto raw_date = jsonl::member(f.next, f.date_at);
        std::optional<Date> date = raw_date ? jsonl::date_of(*raw_date) : std::nullopt;
        if (!date) not_a_row(current(f.table), "has no date");
        if (f.by_guid) {
            auto raw_guid = jsonl::member(f.next, f.guid_at);
            std::optional<std::string> guid = raw_guid ? jsonl::text_of(*raw_guid) : std::nullopt;
            if (!guid) not_a_row(current(f.table), "has no voucher GUID");
            // The same tests as in carry(): a difference between the two would write lines that
            // the counts and sums do not cover.
            if (except_.count(*guid)) continue;
        } else if (!(*date < closing_before_)) {
            continue;
        }
        f.next_date = date;
        return true;
    }
    if (f.in.bad()) fail("read", current(f.table), "the file cannot be read");
    // With the stream closed, a further call returns false at the is_open() check, just as for a
    // file that had no line to carry.
    f.in.close();
    return false;
}

void DumpSink::flush_carried(CarriedFile& f, std::optional<Date> before) {
    std::ofstream& out = files_[f.table];
    // Stops at the first line not dated before the limit, so it relies on the old lines being in
    // date order. Without a limit it runs until advance() finds no more.
    while (f.next_date && (!before || *f.next_date < *before)) {
        // Changes the held line in place, which is harmless because advance() reads the next one
        // over it.
        f.next.push_back('\n');
        out.write(f.next.data(), static_cast<std::streamsize>(f.next.size()));
        if (!out) fail("write", staged(f.table), "the file cannot be written (disk full?)");
        advance(f);
    }
}

void DumpSink::stop_carrying() {
    // Also closes the streams on the old files, and leaves the list empty so that carry() accepts
    // the next company.
    carried_.clear();
    except_.clear();
}

void DumpSink::record(const std::string& company, const CompanyState& state) {
    if (company_ != company) throw std::logic_error("record outside the company's export");
    nlohmann::json line = {{"company", company}, {"row_rules", state.row_rules}, {"full_reload_bytes", state.full_reload_bytes}};
    // Held back until commit_company(), so a discarded company leaves no record; a second call
    // replaces the first. dump() without an indent escapes line breaks, which keeps the record on
    // the single line that state() expects.
    pending_state_ = line.dump();
}

}  // namespace orvane
