// Tests of the ClickHouse destination against the front: the database "tally" made afresh,
// clients of it as a load makes them, and what they log kept in memory.
//
// Only for test programs: the schema files are found beside the build's programs
// (ORVANE_BINARY_DIR).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "orvane/log/log.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

namespace orvane::testing {

class FrontDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
        front_.query("CREATE DATABASE tally");
    }
    void TearDown() override { set_install_folder(std::nullopt); }

    ClickHouse client() {
        return ClickHouse(settings::make({.clickhouse_url = front_.url(), .clickhouse_user = "default",
                                          .clickhouse_password = front_.options().password,
                                          .clickhouse_database = "tally"}),
                          log_, clock_);
    }
    std::string q(const std::string& sql) { return front_.query(sql, "tally"); }

    ChFront front_;
    Log log_;
    MemoryLog memory_{log_};
    FakeClock clock_;
};

}  // namespace orvane::testing
