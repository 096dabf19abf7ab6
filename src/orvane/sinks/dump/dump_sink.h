// A sink of files: DIR/{table}.jsonl for each of the 19 tables, one row per line in the row
// encoding, every line ended by a line feed, an empty file for a table without rows. People
// load these files anywhere (a warehouse, a notebook), and the tests compare them.
//
// It follows the full-reload rules of every sink. The new set is built in the sink's own
// folder DIR/.orvane-export-new and each file is renamed over its old one only when the run
// finishes; a run that fails leaves DIR as it was. A kept company carries its lines from the
// previous files, and the loaded companies are those of the previous companies.jsonl. Files
// in DIR other than the 19 and that folder are never touched, so pointing it at a folder that
// holds other things (a folder of the person's own called .new, say) loses nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/sinks/sink.h"

namespace orvane {

class DumpSink final : public Sink {
public:
    explicit DumpSink(std::filesystem::path dir);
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
    bool created_dir_ = false;  // DIR did not exist before begin: a failed run removes it again
    bool active_ = false;       // between begin and finish or abort
    std::array<std::ofstream, 19> files_;
    // The size of every new file when the current company began, to drop its rows again.
    std::array<std::uintmax_t, 19> company_start_{};
    std::string company_;  // the company between begin_company and commit or keep
};

}  // namespace orvane
