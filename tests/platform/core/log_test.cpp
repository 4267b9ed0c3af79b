/*
 * Checks that log text is made harmless before it is written and that lines from several threads
 * do not mix. Control characters come out as visible \x escapes, while tabs and UTF-8 letters pass
 * through. The second test captures stderr, lets eight threads write, and then reads the output
 * back line by line.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.hpp"

namespace {

TEST(Log, OuterTextCannotForgeALineOrReachTheTerminal) {
    const std::pair<std::vector<std::string>, std::string> table[] = {
        {{"Could not open: ", "x\ny"}, "Could not open: x\\x0ay"},
        {{"ssh said: ", "\x1b[31mred\r"}, "ssh said: \\x1b[31mred\\x0d"},
        {{"tab\tand ", "caf\xc3\xa9 ", "\x7f"}, "tab\tand caf\xc3\xa9 \\x7f"},
        {{}, ""},
    };
    for (const auto& [parts, expected] : table) {
        // render() is called with a braced list, whose length is fixed in the source, so each
        // number of parts found in the table (0, 2 or 3) needs its own call. A row of another size
        // needs a new branch.
        std::string joined;
        if (parts.empty()) {
            joined = platform::log::render({});
        } else if (parts.size() == 2) {
            joined = platform::log::render({parts[0], parts[1]});
        } else {
            joined = platform::log::render({parts[0], parts[1], parts[2]});
        }
        EXPECT_EQ(joined, expected);
    }
}

TEST(Log, LinesFromManyThreadsStayWholeAndEndOnce) {
    test_support::StderrCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) platform::log::line({"thread ", std::to_string(t), " ", payload});
        });
    }
    for (auto& thread : threads) thread.join();
    platform::log::line("last line\n");
    const std::string written = capture.finish();

    std::istringstream in(written);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // The last line is written after the joins, so it must be at index 8 * 200 = 1600. Its own
        // newline is escaped, and only the one added by line() ends it; otherwise the count would
        // exceed 1601.
        if (count == kThreads * kLines) {
            EXPECT_EQ(line, "last line\\x0a");
        } else {
            ASSERT_EQ(line.substr(line.size() - payload.size()), payload) << line;
            ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
        }
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines + 1);
}

}  // namespace
