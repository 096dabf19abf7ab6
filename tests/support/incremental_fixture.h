// Two companies of tally-sim exported into destinations of one kind, a run of the incremental
// mode and a full reload of the same books side by side: the tests of the incremental mode
// hold what the two left (the dump files, the ClickHouse tables) against each other.
//
// Only for test programs: it starts tally-sim and the ClickHouse front, which the programs of
// the build beside the tests provide (ORVANE_BINARY_DIR).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/run/export_run.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/dump/dump_sink.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"
#include "tally_sim/simulator.h"

namespace orvane::testing {

// The companies of the books.
inline const std::string ACME = "Acme Traders";
inline const std::string RAVI = "Ravi's Stores";

// The 19 table files of a dump folder, the run's own time taken out of companies.jsonl.
inline std::map<std::string, std::string> dump_of(const std::filesystem::path& dir) {
    static const std::regex SYNCED_AT("\"synced_at\": \"[^\"]*\"");
    std::map<std::string, std::string> out;
    for (auto name : TABLES) {
        std::string text = read_file(dir / (std::string(name) + ".jsonl"));
        if (name == "companies") text = std::regex_replace(text, SYNCED_AT, "\"synced_at\": \"\"");
        out[std::string(name)] = std::move(text);
    }
    return out;
}

class IncrementalFixture : public ::testing::Test {
protected:
    // `now`: the runs' local time.
    explicit IncrementalFixture(DateTime now) : clock_(now) {}
    ~IncrementalFixture() override {
        if (front_) set_install_folder(std::nullopt);
    }

    // tally-sim with the books of `options` for ACME and RAVI (in place of any started
    // before), read in chunks of `chunk_days`.
    void start_tally(sim::Options options, std::int64_t chunk_days) {
        options.companies = 2;
        options.company_names = {ACME, RAVI};
        sim_.reset();
        sim_ = std::make_unique<sim::Simulator>(options);
        sim_->start();
        chunk_days_ = chunk_days;
    }
    // The ClickHouse front for load(), with the schema files of the build.
    void start_clickhouse() {
        set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
        front_.emplace();
    }

    Settings settings(TallyMode mode, const std::string& database = "", std::int64_t tally_timeout = 900) const {
        return settings::make({.tally_url = sim_->url(), .companies = std::vector<std::string>{ACME, RAVI},
                               .tally_timeout = tally_timeout, .chunk_days = chunk_days_,
                               .clickhouse_url = front_ ? front_->url() : "", .clickhouse_user = "default",
                               .clickhouse_password = front_ ? front_->options().password : "",
                               .clickhouse_database = database, .tally_mode = mode});
    }

    // One run up to `last` as orvane-export runs it: a failed run is aborted.
    RunResult run(const Settings& s, Sink& sink, Date last) {
        try {
            return run_export(s, sink, log_, std::nullopt, last, {}, clock_);
        } catch (...) {
            sink.abort("");
            throw;
        }
    }
    // A run into the dump folder `dir`.
    RunResult dump_run(TallyMode mode, const std::filesystem::path& dir, Date last, std::int64_t tally_timeout = 900) {
        DumpSink sink(dir, clock_);
        return run(settings(mode, "", tally_timeout), sink, last);
    }
    // A load into the ClickHouse database `database` (start_clickhouse() first).
    RunResult load(TallyMode mode, const std::string& database, Date last) {
        Settings s = settings(mode, database);
        ClickHouse ch(s, log_, clock_);
        ClickHouseSink sink(ch, log_);
        return run(s, sink, last);
    }

    // What a reader of a ClickHouse database sees: per table its rows as a set (count and a
    // sum of row hashes), the run's own time left out of companies.
    std::map<std::string, std::string> table_sets(const std::string& database) {
        std::map<std::string, std::string> out;
        auto add = [&](std::string_view t) {
            std::string what = t == "companies" ? "company, guid, books_from, synced_from, synced_to" : "*";
            out[std::string(t)] = front_->query("SELECT count(), sum(cityHash64(" + what + ")) FROM " + std::string(t), database);
        };
        for (auto t : TABLES) add(t);
        for (auto t : DERIVED_TABLES) add(t);
        return out;
    }

    static bool incremental(const RunResult& r, const std::string& company) {
        return std::find(r.incremental.begin(), r.incremental.end(), company) != r.incremental.end();
    }

    std::unique_ptr<sim::Simulator> sim_;
    std::int64_t chunk_days_ = 7;
    std::optional<ChFront> front_;
    FakeClock clock_;
    Log log_;
};

}  // namespace orvane::testing
