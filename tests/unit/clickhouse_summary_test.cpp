// The parts of the ClickHouse client that need no server: the error summary and the checks
// made at construction.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/text/path.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace {

using orvane::ClickHouse;

// The summary takes a number after "Code: " and an upper-case word in parentheses; either may be
// missing. The first acceptable number wins, but the last acceptable word does. In the parse error
// below, "(INDIA)" comes from the quoted row and loses to the later name, while "(official build)"
// has lower-case letters and a space and is no name at all.
TEST(ClickHouseErrorSummary, KeepsOnlyTheCodeAndTheName) {
    struct Case {
        const char* name;
        std::string body;
        std::string summary;
    };
    // The length limits are checked from both sides: a name of 64 characters is kept and one of 65
    // is dropped, a single letter is too short, and a code of ten digits is kept while one of 40
    // is passed over.
    const std::vector<Case> cases = {
        {"code and name", "Code: 60. DB::Exception: Table tally.x does not exist. (UNKNOWN_TABLE) (version 24.3.1.1)\n",
         "Code 60 UNKNOWN_TABLE"},
        {"name alone", "something went wrong (TIMEOUT_EXCEEDED)", "TIMEOUT_EXCEEDED"},
        {"code alone", "Code: 241. out of memory", "Code 241"},
        {"neither", "<html>Bad Gateway</html>", "no error code in the response"},
        {"a one-letter word is no name", "Code: 1. broken (X)", "Code 1"},
        {"the last name counts: a row can quote a word in parentheses",
         "Code: 27. DB::Exception: Cannot parse input: expected '\"' before: 'ABC (INDIA) Pvt Ltd\"}': "
         "(at row 1). (CANNOT_PARSE_INPUT_ASSERTION_FAILED) (version 24.8.1.1 (official build))",
         "Code 27 CANNOT_PARSE_INPUT_ASSERTION_FAILED"},
        {"digits and underscores in the name", "Code: 9. (A1_B2)", "Code 9 A1_B2"},
        {"the first code counts", "Code: 48. DB::Exception: Code: 49. x (LOGICAL_ERROR)", "Code 48 LOGICAL_ERROR"},
        {"lower-case words are no names", "Code: 5. (version 1.2)", "Code 5"},
        // A hostile or broken answer must not carry its bulk into the error line and the log.
        {"a run of digits too long for a code is none", "Code: " + std::string(100000, '7') + ". (LOGICAL_ERROR)",
         "LOGICAL_ERROR"},
        {"the first code of a sensible length counts",
         "Code: " + std::string(40, '1') + ". Code: 1002. (UNKNOWN_EXCEPTION)", "Code 1002 UNKNOWN_EXCEPTION"},
        {"the longest code kept", "Code: 1234567890. x", "Code 1234567890"},
        {"a word too long for a name is none", "Code: 3. (" + std::string(100000, 'A') + ")", "Code 3"},
        {"an earlier name of a sensible length counts",
         "Code: 3. (UNKNOWN_TABLE) (" + std::string(65, 'B') + ")", "Code 3 UNKNOWN_TABLE"},
        {"the longest name kept", "(" + std::string(64, 'C') + ")", std::string(64, 'C')},
    };
    // The function is static, so no client or settings are needed. A failing case prints its name
    // and the loop goes on to the others.
    for (const auto& c : cases) {
        EXPECT_EQ(ClickHouse::error_summary(c.body), c.summary) << c.name;
    }
}

// Each block expects the constructor itself to throw. FAIL() returns from the test, so a setting
// that was wrongly accepted also skips the blocks after it.
TEST(ClickHouseConstruction, RefusesSettingsItCannotWorkWith) {
    orvane::Log log;
    orvane::testing::FakeClock clock;
    try {
        // Without the fourth argument the message can name no path and speaks of the settings file
        // in general.
        ClickHouse ch(orvane::settings::make({.clickhouse_url = ""}), log, clock);
        FAIL() << "an empty URL was taken";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "CLICKHOUSE_URL is not set in the settings file");
    }
    try {
        ClickHouse ch(orvane::settings::make({.clickhouse_url = ""}), log, clock, "/opt/orvane/shop.env");
        FAIL() << "an empty URL was taken";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "CLICKHOUSE_URL is not set in the settings file /opt/orvane/shop.env")
            << "the file that was read, not a default name";
    }
    try {
        // The URL is filled in here so that the empty-URL check passes and the chunk size is what
        // gets refused.
        ClickHouse ch(orvane::settings::make({.clickhouse_url = "http://127.0.0.1:1", .insert_chunk = 0}), log, clock);
        FAIL() << "a chunk of no rows was taken";
    } catch (const orvane::ClickHouseError& e) {
        EXPECT_STREQ(e.what(), "CLICKHOUSE_INSERT_CHUNK must be at least 1, not 0") << "names the setting as it is written";
    }
    try {
        // Handlers are tried in order, so the ClickHouseError one stands first to catch a wrapped
        // file error before the std::system_error one could accept it.
        ClickHouse ch(orvane::settings::make({.clickhouse_url = "https://127.0.0.1:1", .clickhouse_ssl_ca = "/nonexistent/ca.pem"}),
                      log, clock);
        FAIL() << "an unreadable CA file was taken";
    } catch (const orvane::ClickHouseError&) {
        FAIL() << "the file error must not be turned into a ClickHouse error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ca.pem"), std::string::npos) << e.what();
    }
}

TEST(ClickHouseConstruction, ReadsTheCaFileByItsUtf8Name) {
    orvane::Log log;
    orvane::testing::FakeClock clock;
    orvane::testing::TempFolder folder;
    // The name holds a u with umlaut and a rupee sign as UTF-8 bytes. No common single-byte
    // Windows code page has both, so opening the file by the raw bytes there would miss it.
    const std::string name = orvane::text::path_to_utf8(folder.path()) + "/Zertifikat-\xC3\xBC-\xE2\x82\xB9.pem";
    auto with_ca = [&] {
        return orvane::settings::make({.clickhouse_url = "https://127.0.0.1:1", .clickhouse_ssl_ca = name});
    };
    try {
        ClickHouse ch(with_ca(), log, clock);
        FAIL() << "a missing CA file was taken";
    } catch (const std::system_error& e) {
        // Comparing with std::errc goes through the portable error condition, so a Windows system
        // code for a missing file matches as well as a POSIX errno.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()), "cannot read " + name + ": " + e.code().message());
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the constructor reads it. One header line is enough, as construction is expected
    // to read the file and not to reject an incomplete certificate.
    std::ofstream(orvane::text::path_from_utf8(name), std::ios::binary) << "-----BEGIN CERTIFICATE-----\n";
    EXPECT_NO_THROW(ClickHouse(with_ca(), log, clock));
}

}  // namespace
