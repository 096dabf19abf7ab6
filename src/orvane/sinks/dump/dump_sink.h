// A sink of files: DIR/{table}.jsonl for each of the 19 tables, one row per line in the row
// encoding, every line ended by a line feed, an empty file for a table without rows. People
// load these files anywhere (a warehouse, a notebook), and the tests compare them.
//
// It follows the full-reload rules of every sink. The new set is built in the sink's own
// folder DIR/.orvane-export-new and each file is renamed over its old one only when the run
// finishes; a run that fails leaves DIR as it was. A kept company carries its lines from the
// previous files, and the loaded companies are those of the previous companies.jsonl. Files
// in DIR other than the 19, the record beside them (.orvane-export-state.jsonl), that folder
// and the lock file are never touched, so pointing it at a folder that holds other things (a
// folder of the person's own called .new, say) loses nothing.
//
// One run at a time writes into DIR: begin takes an exclusive lock on DIR/.orvane-export.lock,
// held until finish or abort, which the system releases when the process dies. A second
// run's begin fails at once, before touching anything: "another run is writing into {DIR}
// since {time} from {host}".
//
// An incremental run reads the previous files back (HeldData) and has the sink carry a
// company's unchanged voucher and month-end lines into the new files, merged with the lines
// written for it in date order, so that the files come out as a full reload writes them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/platform/file_lock.h"
#include "orvane/sinks/held_data.h"
#include "orvane/sinks/sink.h"

namespace orvane {

class DumpSink final : public Sink, public HeldData {
public:
    // `clock` gives the time the lock file tells other runs.
    explicit DumpSink(std::filesystem::path dir, Clock& clock = system_clock());
    // Drops an unfinished new set, as abort does.
    ~DumpSink() override;
    DumpSink(const DumpSink&) = delete;
    DumpSink& operator=(const DumpSink&) = delete;

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    // The companies of the previous companies.jsonl with their lines in vouchers.jsonl.
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> held_vouchers() override;
    void finish() override;
    void abort(const std::string& message) override;
    HeldData* held_data() override { return this; }

    Rows rows(const std::string& company, std::string_view table) override;
    std::optional<CompanyState> state(const std::string& company) override;
    void vouchers(const std::string& company, const std::function<void(const HeldVoucher&)>& each) override;
    std::vector<std::pair<std::string, std::string>> base_types(const std::string& company) override;
    std::array<Rows, 6> voucher_rows(const std::string& company, const std::vector<std::string>& guids) override;
    CarriedRows carry(const std::string& company, const std::vector<std::string>& except, Date closing_before) override;
    void discard(const std::string& company) override;
    void record(const std::string& company, const CompanyState& state) override;

    // DIR/.orvane-export-new, where the new set is built.
    const std::filesystem::path& work_folder() const { return new_dir_; }

private:
    // The lines being carried into one new file: the company's lines of the previous file
    // that are not left out, read one ahead.
    struct CarriedFile {
        std::size_t table = 0;     // index into TABLES
        std::size_t date_at = 0;   // member holding the line's date
        std::size_t guid_at = 0;   // member holding its voucher's GUID (voucher tables)
        bool by_guid = true;       // false: month-end lines, carried by date
        std::ifstream in;
        std::string next;          // the next carried line, without its line feed
        std::optional<Date> next_date;
    };
    // Reads ahead to the next carried line of `f`; false at the end.
    bool advance(CarriedFile& f);
    // Writes the carried lines of `f` dated before `before` (all of them without it).
    void flush_carried(CarriedFile& f, std::optional<Date> before);
    void stop_carrying();
    // Cuts every new file back to where the current company began.
    void cut_back();
    std::filesystem::path state_path() const;
    // Each line of the previous file of `table` that belongs to `company`.
    template <class Each>
    void each_line(std::size_t table, const std::string& company, Each&& each);
    std::filesystem::path staged(std::size_t table) const;
    std::filesystem::path current(std::size_t table) const;
    void open_all(std::ios::openmode mode);
    void close_all();
    void drop_new_set();

    std::filesystem::path dir_;
    std::filesystem::path new_dir_;
    Clock& clock_;
    std::optional<platform::FileLock> lock_;  // held from begin to finish or abort
    bool created_dir_ = false;  // DIR did not exist before begin: a failed run removes it again
    bool active_ = false;       // between begin and finish or abort
    std::array<std::ofstream, 19> files_;
    // The size of every new file when the current company began, to drop its rows again.
    std::array<std::uintmax_t, 19> company_start_{};
    std::string company_;  // the company between begin_company and commit or keep

    // Carrying, for the current company of an incremental run.
    std::unordered_set<std::string> except_;
    Date closing_before_;
    std::vector<std::unique_ptr<CarriedFile>> carried_;
    // The record of each company of the new set, a JSON line each, in the order of the run.
    std::vector<std::pair<std::string, std::string>> states_;
    std::optional<std::string> pending_state_;  // recorded for the current company
};

}  // namespace orvane
