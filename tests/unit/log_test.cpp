/*
 * Checks that a Log formats a printf-style message once and hands the finished text, with its
 * level, to the writers attached at that moment. The tests read it back through a MemoryLog or
 * through lambdas that append to vectors. They cover formatting, messages of any length, attaching
 * and detaching, and logging from two threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvane/log/log.h"
#include "support/memory_log.h"

namespace orvane {
namespace {

TEST(Log, LevelsAndPrintfFormats) {
    Log log;
    testing::MemoryLog memory(log);
    log.info("%s: books from %s, exporting %s .. %s", "Acme", "2024-04-01", "2024-04-01", "2025-03-31");
    log.warning("check: %s", "vouchers: 10, unbalanced: 1");
    // 2.5 prints as 2 because an exact half rounds to the even digit.
    log.error("%d%% done in %.0fs", 50, 2.5);
    log.info("%s", "");
    EXPECT_EQ(memory.lines(), (std::vector<std::string>{
                                  "INFO Acme: books from 2024-04-01, exporting 2024-04-01 .. 2025-03-31",
                                  "WARNING check: vouchers: 10, unbalanced: 1",
                                  "ERROR 50% done in 2s",
                                  "INFO ",
                              }));
    EXPECT_STREQ(level_name(LogLevel::warning), "WARNING");
}

TEST(Log, LongMessagesArriveWhole) {
    // The formatter tries a small buffer first; longer lines take the second pass.
    for (std::size_t length : {510u, 511u, 512u, 513u, 5000u}) {
        std::string text(length, 'x');
        // A distinct last character shows that the end of the text arrived, not just enough
        // characters.
        text.back() = 'y';
        Log log;
        testing::MemoryLog memory(log);
        log.info("[%s]", text.c_str());
        ASSERT_EQ(memory.messages().size(), 1u);
        EXPECT_EQ(memory.messages()[0], "[" + text + "]") << length;
        EXPECT_EQ(format("%s|%d", text.c_str(), 7), text + "|7") << length;
    }
}

TEST(Log, WritersAttachAndDetach) {
    Log log;
    EXPECT_FALSE(log.has_writers());
    std::vector<std::string> first, second;
    // attach returns the handle that detach needs. With both removed, "four" reaches nobody and is
    // no error.
    auto a = log.attach([&](LogLevel, const std::string& m) { first.push_back(m); });
    log.info("one");
    auto b = log.attach([&](LogLevel level, const std::string& m) { second.push_back(level_name(level) + (" " + m)); });
    log.warning("two");
    log.detach(a);
    log.error("three");
    log.detach(b);
    log.info("four");
    EXPECT_FALSE(log.has_writers());
    EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(second, (std::vector<std::string>{"WARNING two", "ERROR three"}));
}

TEST(Log, LinesFromTwoThreadsReachAWriterOneAtATime) {
    // The window thread and the worker both log; a writer is never entered twice at once, so
    // a writer without a lock of its own loses nothing.
    Log log;
    std::vector<std::string> seen;  // no lock of its own on purpose
    log.attach([&](LogLevel, const std::string& m) { seen.push_back(m); });
    constexpr int LINES = 5000;
    auto worker = [&](char mark) {
        for (int i = 0; i < LINES; ++i) log.info("%c%d", mark, i);
    };
    std::thread t1(worker, 'a'), t2(worker, 'b');
    // Both joins must come before seen is read, because it has no lock.
    t1.join();
    t2.join();
    ASSERT_EQ(seen.size(), 2u * LINES);
    int next_a = 0, next_b = 0;
    for (const auto& m : seen) {
        // Threads may interleave freely, so each has its own expected number, picked by the mark
        // that starts the message.
        int& next = m[0] == 'a' ? next_a : next_b;
        ASSERT_EQ(m.substr(1), std::to_string(next)) << "lines of one thread keep their order";
        ++next;
    }
}

}  // namespace
}  // namespace orvane
