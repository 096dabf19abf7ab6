// A sink of files: DIR/{table}.jsonl for each of the 19 tables, one row per line in the row
// encoding, every line ended by a line feed, an empty file for a table without rows. People
// load these files anywhere (a warehouse, a notebook), and the tests compare them.
//
// It follows the full-reload rules of every sink. The new set is built in the sink's own
// folder DIR/.orvane-export-new and each file is renamed over its old one only when the run
// finishes; a run that fails leaves DIR as it was. A kept company carries its lines from the
// previous files, and the loaded companies are those of the previous companies.jsonl. Files
// in DIR other than the 19, that folder and the lock file are never touched, so pointing it at
// a folder that holds other things (a folder of the person's own called .new, say) loses
// nothing.
//
// One run at a time writes into DIR: begin takes an exclusive lock on DIR/.orvane-export.lock,
// held until finish or abort, which the system releases when the process dies. A second
// run's begin fails at once, before touching anything: "another run is writing into {DIR}
// since {time} from {host}".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/platform/file_lock.h"
#include "orvane/sinks/sink.h"

namespace orvane {

class DumpSink final : public Sink {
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
    void finish() override;
    void abort(const std::string& message) override;

private:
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
};

}  // namespace orvane
