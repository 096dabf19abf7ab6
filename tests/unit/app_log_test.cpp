// The app log: its file and line form, rotation at 2,000,000 bytes with five backups, whole
// lines from two threads, one file writer per process, and the forwarding writer.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "orvane_app/app_log.h"
#include "orvane_app/platform/system.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/temp_folder.h"

namespace orvane::app {
namespace {

using orvane::testing::FakeClock;
using orvane::testing::read_file;
using orvane::testing::TempFolder;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// Splits on the platform's own line end, so a wrong line end shows up as a wrong list. A text that
// ends with a line end yields no empty last entry. A tail without one is marked rather than
// dropped: "a", a line end, then "b" gives {"a", "b<no line end>"}, so an unterminated line cannot
// pass as a whole one.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    const std::string end(platform::LINE_END);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t at = text.find(end, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start) + "<no line end>");
            break;
        }
        out.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    return out;
}

// The number is appended to the file name with +=; the / operator would make it a child path.
// orvane.log with n = 1 gives orvane.log.1 in the same folder.
fs::path backup(const fs::path& file, int n) {
    fs::path p = file;
    p += "." + std::to_string(n);
    return p;
}

// One test owns the process's app log (it is set up once per process).
TEST(AppLog, SetUpOnceInTheDataFolderWithTheLineFormAndNoSecondWriter) {
    TempFolder folder;
    FakeClock clock(DateTime{Date{2024, 3, 5}, 14, 7, 9});
    Log& log = setup_log(folder.path(), clock);
    EXPECT_EQ(&log, &app_log());
    EXPECT_TRUE(fs::is_directory(folder / "logs"));

    log.info("sync started for %d companies", 2);
    // Moving the clock by one second between two lines shows that the time is taken at each write
    // and not once at set-up.
    clock.set_now(DateTime{Date{2024, 3, 5}, 14, 7, 10});
    log.warning("retrying in %ds", 5);
    Log& again = setup_log(folder.path(), clock);  // a second call: the same log, no second writer
    EXPECT_EQ(&again, &log);
    // The two escaped bytes are UTF-8 for one letter, and they must reach the file unchanged.
    log.error("K\xc3\xb6ln: %s", "did not answer");

    // The exact list also proves there is one writer: had the second setup_log added another, the
    // ERROR line would stand here twice.
    EXPECT_EQ(split_lines(read_file(folder / "logs" / "orvane.log")),
              (std::vector<std::string>{"2024-03-05 14:07:09 INFO sync started for 2 companies",
                                        "2024-03-05 14:07:10 WARNING retrying in 5s",
                                        "2024-03-05 14:07:10 ERROR K\xc3\xb6ln: did not answer"}));

    // The forwarder of a sync comes and goes beside the file writer.
    std::vector<std::string> forwarded;
    // The lambda holds a reference to a local vector while the log lives as long as the process,
    // so the id must be kept and the handler detached before the test ends.
    auto id = log.attach(CallbackHandler([&](const std::string& level, const std::string& message) {
        forwarded.push_back(level + "|" + message);
    }));
    log.info("during the sync");
    log.detach(id);
    log.info("after the sync");
    // The handler gets the level and the message as two values, without the time stamp that the
    // file line carries.
    EXPECT_EQ(forwarded, std::vector<std::string>{"INFO|during the sync"});
    // Three lines from before plus the two around the detach: the file gets its lines whether or
    // not a forwarder is attached.
    EXPECT_EQ(split_lines(read_file(folder / "logs" / "orvane.log")).size(), 5u);
}

// The rule under test is that the file rotates before a write if its size plus the new line is at
// or above the limit. With a one-byte line end the line is 25 + 100 + 1 = 126 bytes, so a file of
// limit - 127 ends one byte short and stays, while one of limit - 126 would land on the limit and
// rotates.
TEST(AppLog, RotatesWhenTheSizePlusTheNewLineReachesTheLimit) {
    TempFolder folder;
    FakeClock clock;
    const fs::path file = folder / "orvane.log";
    const std::string message(100, 'x');
    // The literal stands in for the stamp and level before the message; just its length of 25
    // counts here.
    const std::size_t line_size = std::string("2024-04-01 09:05:07 INFO ").size() + message.size() +
                                  platform::LINE_END.size();

    struct Row {
        const char* name;
        std::uint64_t before;
        bool rotates;
    } rows[] = {
        {"one byte short of the limit", LOG_MAX_BYTES - line_size - 1, false},
        {"exactly at the limit", LOG_MAX_BYTES - line_size, true},
        {"already over the limit", LOG_MAX_BYTES + 10, true},
    };
    for (const auto& row : rows) {
        // The folder is emptied for each row, so a backup found below can only come from that
        // row's write.
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        write_file(file, std::string(row.before, 'o'));
        // The log is opened after the file has been filled, so it has to count the bytes that are
        // already there.
        RotatingFile log(file, LOG_MAX_BYTES, LOG_BACKUPS, clock);
        log.write(LogLevel::info, message);
        if (row.rotates) {
            // The old content moves to backup 1 untouched, and the new line is the whole of the
            // new file; it is never split over both.
            EXPECT_EQ(fs::file_size(backup(file, 1)), row.before) << row.name;
            EXPECT_EQ(fs::file_size(file), line_size) << row.name;
        } else {
            EXPECT_FALSE(fs::exists(backup(file, 1))) << row.name;
            EXPECT_EQ(fs::file_size(file), row.before + line_size) << row.name;
        }
    }
}

TEST(AppLog, KeepsFiveBackupsNewestFirstAndDropsTheOldest) {
    TempFolder folder;
    FakeClock clock;
    const fs::path file = folder / "orvane.log";
    // Lines of 40 bytes ("2024-04-01 09:05:07 INFO line NN" + padding) and a limit that
    // holds two of them: every third line rotates.
    RotatingFile log(file, 100, LOG_BACKUPS, clock);
    // The two-digit number keeps the messages at one length: 7 characters of text and 7 dots. With
    // the 25-character prefix and a one-byte line end that makes 40 bytes, so a third line would
    // bring 80 bytes to 120, past the limit of 100.
    auto text = [](int n) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "line %02d", n);
        return std::string(buffer) + std::string(7, '.');
    };
    for (int n = 1; n <= 20; ++n) log.write(LogLevel::info, text(n));

    auto messages_of = [&](const fs::path& p) {
        std::vector<std::string> out;
        for (auto& line : split_lines(read_file(p))) out.push_back(line.substr(25, 7));
        return out;
    };
    // 20 lines, two per file: the current file holds 19 and 20, the backups the pairs before.
    EXPECT_EQ(messages_of(file), (std::vector<std::string>{"line 19", "line 20"}));
    // Entry 0 belongs to backup 1, the newest, which is why the loop below reads expected[n - 1].
    const char* expected[][2] = {{"line 17", "line 18"}, {"line 15", "line 16"}, {"line 13", "line 14"},
                                 {"line 11", "line 12"}, {"line 09", "line 10"}};
    for (int n = 1; n <= LOG_BACKUPS; ++n) {
        EXPECT_EQ(messages_of(backup(file, n)),
                  (std::vector<std::string>{expected[n - 1][0], expected[n - 1][1]}))
            << "backup " << n;
    }
    EXPECT_FALSE(fs::exists(backup(file, 6)));
    int files = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(folder.path())) ++files;
    // The current file and five backups; the count would also reveal a stray file under some other
    // name.
    EXPECT_EQ(files, 6);
}

// A line longer than the limit cannot fit in any file. Rotating an empty file for it would gain
// nothing and would push a real backup one place towards being dropped.
TEST(AppLog, AnEmptyFileIsNotRotatedForALongLine) {
    TempFolder folder;
    FakeClock clock;
    const fs::path file = folder / "orvane.log";
    write_file(backup(file, 1), "a real backup");
    RotatingFile log(file, 100, LOG_BACKUPS, clock);
    // The line is over 325 bytes against a limit of 100, so the size rule alone would call for a
    // rotation.
    log.write(LogLevel::info, std::string(300, 'y'));
    EXPECT_EQ(read_file(backup(file, 1)), "a real backup");
    EXPECT_EQ(fs::file_size(file), 25 + 300 + platform::LINE_END.size());
}

// Both threads share one RotatingFile. At 28 + 181 bytes plus the line end, 8000 lines come to
// about 1.7 million bytes, which is below the rotation limit.
TEST(AppLog, LinesFromTwoThreadsArriveWhole) {
    TempFolder folder;
    FakeClock clock;
    const fs::path file = folder / "orvane.log";
    RotatingFile log(file, LOG_MAX_BYTES, LOG_BACKUPS, clock);
    constexpr int LINES = 4000;
    auto writer = [&](char mark) {
        for (int i = 0; i < LINES; ++i) log.write(LogLevel::warning, std::string(1, mark) + std::string(180, mark));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    // Both threads must be done before the file is read, or the count at the end would depend on
    // timing.
    a.join();
    b.join();
    const std::string prefix = "2024-04-01 09:05:07 WARNING ";
    // Two lines mixed together would break the exact length, the prefix or the run of a single
    // letter, so the three checks together catch torn writes.
    auto whole = [&](const std::string& line) {
        if (line.size() != prefix.size() + 181 || !line.starts_with(prefix)) return false;
        char mark = line[prefix.size()];
        return (mark == 'a' || mark == 'b') && line.find_first_not_of(mark, prefix.size()) == std::string::npos;
    };
    std::size_t count = 0;
    for (const fs::path& p : {backup(file, 1), file}) {
        if (!fs::exists(p)) continue;
        for (const auto& line : split_lines(read_file(p))) {
            EXPECT_TRUE(whole(line)) << line.substr(0, 60);
            ++count;
        }
    }
    // The check on each line finds mixed ones; this count finds lines that were lost or written
    // twice.
    EXPECT_EQ(count, 2u * LINES);
}

TEST(AppLog, AFailingCallbackIsSwallowedAndTheLineStillReachesTheOtherWriters) {
    Log log;
    testing::MemoryLog memory(log);
    // Counts calls including those that throw, as the increment comes first.
    int calls = 0;
    log.attach(CallbackHandler([&](const std::string&, const std::string& message) {
        ++calls;
        if (message == "throws") throw std::runtime_error("the window is gone");
        // An int is no std::exception, so the log has to catch exceptions of any type and not just
        // the standard ones.
        if (message == "throws anything") throw 42;
    }));
    // Attached behind the throwing callback, so this writer gets its lines only if the log carries
    // on with the rest after a failure.
    testing::MemoryLog after(log);
    log.info("throws");
    log.error("throws anything");
    log.warning("fine");
    // Three calls for three lines: a callback that has thrown stays attached and is called again.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(memory.lines(), (std::vector<std::string>{"INFO throws", "ERROR throws anything", "WARNING fine"}));
    EXPECT_EQ(after.lines(), memory.lines()) << "writers after the failing one get every line";
}

}  // namespace
}  // namespace orvane::app
