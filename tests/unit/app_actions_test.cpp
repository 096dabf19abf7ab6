// The app actions' fixed texts and both failure tables of a sync, row by row.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "orvane/text/path.h"
#include "orvane_app/actions.h"
#include "orvane_app/platform/system.h"
#include "support/environment.h"
#include "support/status_print.h"

namespace orvane::app {
namespace {

// Written out in full instead of being built with tally_help, so that a change in the wording
// shows up as a failure. The failure table reuses it for the messages that end with this help.
const std::string HELP_9000 =
    "Tally is not answering on port 9000. Check that:\n"
    "  1. Tally is open, with your companies loaded.\n"
    "  2. In Tally: Help (F1) > Settings > Connectivity > Client/Server configuration:\n"
    "     'TallyPrime acts as' = Both (or Server), Port = 9000. Restart Tally after changing it.\n"
    "  3. The port above is the same as in Tally.";

TEST(AppTexts, ClientAndTallyHelp) {
    EXPECT_EQ(CLIENT, "Orvane 1.0.0");
    EXPECT_EQ(tally_help(9000), HELP_9000);
    // The highest port number has five digits, unlike the four of 9000, and the help names the
    // port in two places. Both are checked with the words around them, and no placeholder may be
    // left over.
    std::string help = tally_help(65535);
    EXPECT_EQ(help.find("{port}"), std::string::npos);
    EXPECT_NE(help.find("port 65535. Check"), std::string::npos);
    EXPECT_NE(help.find("Port = 65535. Restart"), std::string::npos);
    // The message for a sync in which every company failed appends a line break and a fourth point
    // straight to this text, so a newline at its end would leave a blank line in the list.
    EXPECT_FALSE(help.ends_with("\n"));
}

// The rows sit on both sides of the first separator, 999 and 1,000. The minus sign must not count
// as a digit, or -999 would gain a comma, and the largest 64-bit value checks a first group of a
// single digit.
TEST(AppTexts, ThousandsSeparators) {
    struct Row {
        std::int64_t value;
        const char* text;
    } rows[] = {{0, "0"},         {7, "7"},           {999, "999"},           {1000, "1,000"},
                {12345, "12,345"}, {123456, "123,456"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
                {-999, "-999"},   {INT64_MAX, "9,223,372,036,854,775,807"}};
    for (const auto& row : rows) EXPECT_EQ(with_thousands(row.value), row.text) << row.value;
}

TEST(AppTexts, UnexpectedErrorsNameTheirKindAndTheLogFolder) {
    auto folder = std::filesystem::temp_directory_path() / "orvane-unexpected-test";
    // Points the app's home at a known folder for the length of the test, so that the log folder
    // in the message can be predicted.
    orvane::testing::ScopedEnv home("ORVANE_HOME", text::path_to_utf8(folder));
    std::runtime_error error("the answer to pair has no token");
    // A plain runtime_error is named as "Error", followed by its own text unaltered.
    EXPECT_EQ(unexpected_error_message(error),
              "unexpected error (Error: the answer to pair has no token); details are in " + (folder / "logs").string());
    std::filesystem::remove_all(folder);
}

TEST(Summary, CountsEveryCompanyOfTheSinkAndSaysCompaniesForOne) {
    Log log;
    Api api("https://upload.example.test", "dt_unused", log);  // sends nothing until asked
    // Neither sink is ever begun or written to, so the voucher count is 0 and the company count
    // can only come from the list of names given here.
    UploadSink one(api, {"Acme"}, CLIENT, log);
    UploadSink three(api, {"A", "B", "C"}, CLIENT, log);
    // Each row refers to a sink instead of holding one; the sinks are declared first and so
    // outlive the rows.
    struct Row {
        const UploadSink& sink;
        RunStatus status;
        const char* text;
    } rows[] = {
        {one, RunStatus::ok, "1 companies, 0 vouchers: all checks OK"},
        {three, RunStatus::checks_failed, "3 companies, 0 vouchers: loaded, but some Tally checks differ (see details)"},
        {three, RunStatus::partial, "3 companies, 0 vouchers: some companies could not be read and kept their last data"},
    };
    for (const auto& row : rows) EXPECT_EQ(summarize(row.status, row.sink), row.text) << status_word(row.status);
}

// Covers two saves in a row, one that works and one that cannot. The second must still update the
// settings in memory and must not throw, which leaves memory on the failed sync of 6 March and the
// file on the good one of 5 March.
TEST(Record, StoresLastSyncAndIgnoresAFailedSave) {
    // The random part keeps two runs of the tests on one machine from sharing a folder, and the
    // removal below clears any leftover of the same name.
    auto folder = std::filesystem::temp_directory_path() /
                  ("orvane-record-test-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(folder);
    orvane::testing::ScopedEnv home("ORVANE_HOME", text::path_to_utf8(folder));

    AppSettings settings;
    const DateTime started{Date{2024, 3, 5}, 14, 7, 0};
    record(settings, started, RunStatus::ok, "1 companies, 5 vouchers: all checks OK");
    const LastSync expected{started, "ok", "1 companies, 5 vouchers: all checks OK"};
    EXPECT_EQ(settings.last_sync, expected);
    // Loads the settings afresh from the folder, so it sees what was written to disk and not the
    // object that record() changed.
    EXPECT_EQ(AppSettings::load(folder).last_sync, expected) << "saved at once";

    // A directory of this name cannot be opened as a file for writing, which makes the save fail
    // on any platform without touching permissions.
    std::filesystem::create_directory(folder / "settings.tmp");  // the next save fails
    const LastSync failed{DateTime{Date{2024, 3, 6}, 9, 0, 0}, "failed", "server error"};
    EXPECT_NO_THROW(record(settings, failed.at, RunStatus::failed, failed.summary));
    EXPECT_EQ(settings.last_sync, failed) << "kept in memory";
    // The earlier record must still be readable here, so a failed save may not truncate or replace
    // the existing file.
    EXPECT_EQ(AppSettings::load(folder).last_sync, expected) << "the file keeps the last good save";

    std::filesystem::remove_all(folder);
}

// Pins the log flag, status, summary and message for each kind of error. Cancelled syncs and
// refusals by the server are not logged, the other kinds are. A refusal shows the server's own
// text when it has one and the HTTP line otherwise. The summary is limited where the message is
// not: a sync error of 300 letters gives a summary of 200 and a message with all 300.
TEST(SyncFailureTable, EveryRowWithItsLogRecordAndMessage) {
    const std::string unchanged = "The data on the server is unchanged.";
    struct Row {
        const char* name;
        // Each row throws its error rather than storing it, so the exception arrives as a
        // std::exception reference with its real type intact. The table picks its row by that
        // type, and a copy into the base class would lose it.
        std::function<void()> raise;
        bool logged;
        std::string status, summary, message;
    } rows[] = {
        {"cancelled", [] { throw Cancelled(""); }, false, "cancelled", "stopped; the data on the server is unchanged",
         "sync stopped. The data on the server is unchanged."},
        {"rejected with the server's text",
         [] { throw UploadRejected("HTTP 401: this device token is not accepted", "this device token is not accepted"); },
         false, "failed", "this device token is not accepted", "this device token is not accepted"},
        {"rejected: the server's text whole",
         [] { throw UploadRejected("HTTP 409: busy: another session", "busy: another session"); }, false, "failed", "busy: another session", "busy: another session"},
        {"rejected without a text of the server's", [] { throw UploadRejected("HTTP 403 Forbidden"); }, false, "failed",
         "HTTP 403 Forbidden", "HTTP 403 Forbidden"},
        {"unreachable", [] { throw UploadError("cannot reach the server", true); }, true, "failed",
         "server not reachable",
         "lost the connection to the server and could not get it back within 5 minutes. The data on the server "
         "is unchanged; try again later."},
        {"other upload error", [] { throw UploadError("HTTP 500: boom"); }, true, "failed", "server error",
         "the server had a problem and could not finish the sync. The data on the server is unchanged; try again "
         "later, and tell the person who sent you the app if it keeps happening."},
        {"Tally not answering", [] { throw TallyUnreachable("Tally at http://localhost:9000 did not answer: x"); },
         true, "failed", "Tally stopped answering",
         "Tally stopped answering during the sync. " + unchanged + "\n\n" + HELP_9000},
        {"another Tally error", [] { throw TallyError("Tally sent XML that cannot be read"); }, true, "failed",
         "Tally stopped answering",
         "Tally stopped answering during the sync. " + unchanged + "\n\nTally sent XML that cannot be read"},
        // Told apart by the error's type: a Tally text that happens to say the same words is
        // Tally's own message.
        {"a Tally error that only says \"did not answer\"", [] { throw TallyError("Tally error: did not answer"); },
         true, "failed", "Tally stopped answering",
         "Tally stopped answering during the sync. " + unchanged + "\n\nTally error: did not answer"},
        {"every company failed", [] { throw NothingExported("no company could be exported; nothing swapped in"); },
         true, "failed", "no company could be exported; nothing swapped in",
         "none of the selected companies could be read from Tally. " + unchanged + "\n\n" + HELP_9000 +
             "\n  4. The selected companies are open in Tally."},
        {"a sync error that only says \"no company could be exported\"",
         [] { throw SyncError("company 'no company could be exported' is not open in Tally"); }, true, "failed",
         "company 'no company could be exported' is not open in Tally",
         "the sync stopped: company 'no company could be exported' is not open in Tally. " + unchanged},
        {"another sync error", [] { throw SyncError("TALLY_COMPANY is not set in the settings file"); }, true,
         "failed", "TALLY_COMPANY is not set in the settings file",
         "the sync stopped: TALLY_COMPANY is not set in the settings file. " + unchanged},
        {"a long sync error is cut in the summary", [] { throw SyncError(std::string(300, 'e')); }, true, "failed",
         std::string(200, 'e'), "the sync stopped: " + std::string(300, 'e') + ". " + unchanged},
    };
    for (const auto& row : rows) {
        try {
            row.raise();
        } catch (const std::exception& e) {
            // The port has to be the one in HELP_9000, because the Tally messages contain the help
            // for the port passed here.
            auto told = sync_failure(e, 9000);
            // Stops the test when there is no result, since the lines below dereference it.
            ASSERT_TRUE(told.has_value()) << row.name;
            EXPECT_EQ(told->logged, row.logged) << row.name;
            // The status is compared by its word, the same form that goes into the last sync's
            // record, and as text rather than by pointer.
            EXPECT_STREQ(status_word(told->status), row.status.c_str()) << row.name;
            EXPECT_EQ(told->summary, row.summary) << row.name;
            EXPECT_EQ(told->message, row.message) << row.name;
        }
    }
}

// After a finish whose answer was lost nothing can say the data is unchanged: the server may
// have swapped it in. Errors that are not of the sync's upload go by the table as before.
TEST(SyncFailureTable, AFinishWhoseAnswerWasLostIsNeverToldAsUnchanged) {
    // Ends each message in this table, in place of the sentence that the data is unchanged.
    const std::string unsettled = " The server may or may not have taken the new data; the next sync will settle it.";
    // Shared by all the rows; the stopped one puts "stopped; " before it, and the others use it as
    // it is.
    const std::string summary = "not known whether the server took the new data";
    // The same kinds of error as in the table above with other outcomes. A refusal is logged here
    // although it is not logged there, and its text is quoted as the answer to a repeated request
    // instead of standing alone as the message.
    struct Row {
        const char* name;
        std::function<void()> raise;
        bool logged;
        std::string status, summary, message;
    } rows[] = {
        {"the connection not got back", [] { throw UploadError("POST sync/x/finish failed 8 times: cut", true); },
         true, "failed", summary,
         "lost the connection to the server while it was taking the new data and could not get it back within 5 "
         "minutes." + unsettled},
        {"server errors", [] { throw UploadError("HTTP 500: boom"); }, true, "failed", summary,
         "the server had a problem while it was taking the new data." + unsettled},
        {"a refusal after the lost answer (a restarted server)",
         [] { throw UploadRejected("HTTP 409: this sync session has ended", "this sync session has ended"); }, true,
         "failed", summary,
         "the server's answer to taking the new data was lost; asked again, it said: this sync session has ended." +
             unsettled},
        {"stopped in the wait after the lost answer", [] { throw Cancelled(""); }, false, "cancelled",
         "stopped; " + summary, "sync stopped while the server was taking the new data." + unsettled},
    };
    for (const auto& row : rows) {
        try {
            row.raise();
        } catch (const std::exception& e) {
            // With both flags set the wording for an unanswered finish is chosen; the calls in the
            // other tests leave them at their defaults.
            auto told = sync_failure(e, 9000, true, true);
            ASSERT_TRUE(told.has_value()) << row.name;
            EXPECT_EQ(told->logged, row.logged) << row.name;
            EXPECT_STREQ(status_word(told->status), row.status.c_str()) << row.name;
            EXPECT_EQ(told->summary, row.summary) << row.name;
            EXPECT_EQ(told->message, row.message) << row.name;
            // Checked apart from the exact texts, so that the rule still holds for a row whose
            // expected message is edited later.
            EXPECT_EQ(told->message.find("unchanged"), std::string::npos) << row.name;
        }
    }
    // The flags change the wording only for errors the table knows. Another type still gives no
    // result, so the caller has to deal with it.
    std::runtime_error plain("an answer to finish that is not JSON");
    EXPECT_FALSE(sync_failure(plain, 9000, true, true).has_value());
}

// An empty result means the error is not one of the sync's own and the caller must handle it. A
// filesystem_error is also a runtime_error, so a table that matched on that broad base would
// wrongly claim both the first and the last case here.
TEST(SyncFailureTable, ErrorsOutsideTheTableGoOnUnchanged) {
    std::runtime_error plain("an answer to pair without token");
    EXPECT_FALSE(sync_failure(plain, 9000).has_value());
    AppError app("not paired");
    EXPECT_FALSE(sync_failure(app, 9000).has_value());
    std::filesystem::filesystem_error fs("x", std::make_error_code(std::errc::no_space_on_device));
    EXPECT_FALSE(sync_failure(fs, 9000).has_value());
}

// By the time a report is sent the data has been swapped in, so the sync keeps its ok status. The
// summary only gains a note and the message tells the user not to sync again.
TEST(ReportFailure, TheDataIsLiveAndOnlyTheReportIsMissing) {
    const std::string summary = "2 companies, 1,234 vouchers: all checks OK";
    // The note is added after the original summary, so the company and voucher counts stay in the
    // record.
    const std::string recorded = summary + " (the report did not reach the server)";
    const std::string lost = "the data was loaded and is live on the server, but the sync report did not reach it: ";
    struct Row {
        const char* name;
        std::function<void()> raise;
        // Follows the same rule as the sync table: a refusal by the server is not logged, while a
        // lost connection or a server error is.
        bool logged;
        std::string message;
    } rows[] = {
        {"refused", [] { throw UploadRejected("HTTP 400: unknown status word", "unknown status word"); }, false,
         lost + "unknown status word. You do not need to sync again."},
        {"unreachable", [] { throw UploadError("no answer", true); }, true,
         lost + "the connection to the server was lost. You do not need to sync again."},
        {"server error", [] { throw UploadError("HTTP 500: boom"); }, true,
         lost + "the server had a problem. You do not need to sync again."},
    };
    for (const auto& row : rows) {
        try {
            row.raise();
        } catch (const std::exception& e) {
            // The status and summary passed in are those of the finished sync, which the result
            // must carry on instead of replacing with a failure.
            auto told = report_failure(e, RunStatus::ok, summary);
            ASSERT_TRUE(told.has_value()) << row.name;
            EXPECT_EQ(told->logged, row.logged) << row.name;
            EXPECT_EQ(told->status, RunStatus::ok) << row.name;
            EXPECT_EQ(told->summary, recorded) << row.name;
            EXPECT_EQ(told->message, row.message) << row.name;
            // The word would be false here, because the new data is already live.
            EXPECT_EQ(told->message.find("unchanged"), std::string::npos) << row.name;
        }
    }
    // As with sync_failure, a type outside the table gives an empty result.
    std::runtime_error other("x");
    EXPECT_FALSE(report_failure(other, RunStatus::ok, summary).has_value());
}

}  // namespace
}  // namespace orvane::app
