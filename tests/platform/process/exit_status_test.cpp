// Exit status texts, from raw wait statuses and from real children.
#include "support/process_fixture.hpp"

#include <csignal>

namespace {

using namespace process_test;
using platform::process::ExitStatus;

// Checks ExitStatus in two ways: hand-built statuses go through from_wait_status, then shell
// children are spawned and waited for, so the same texts are compared with statuses the kernel
// produced.
struct StatusCase {
    // Linux layout: exit code in bits 8 to 15, ending signal in the low seven bits, 0x80 for a
    // core dump. SIGSEGV | 0x80 is 11 + 128 = 139.
    int wait_status;
    const char* text;
    bool success;
};

TEST(ExitStatus, TextForms) {
    const StatusCase cases[] = {
        {0 << 8, "exit status: 0", true},
        {1 << 8, "exit status: 1", false},
        {255 << 8, "exit status: 255", false},
        {SIGKILL, "signal: 9 (SIGKILL)", false},
        {SIGTERM, "signal: 15 (SIGTERM)", false},
        {SIGHUP, "signal: 1 (SIGHUP)", false},
        {SIGSYS, "signal: 31 (SIGSYS)", false},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
        {34, "signal: 34", false},
        {34 | 0x80, "signal: 34 (core dumped)", false},
    };
    for (const StatusCase& c : cases) {
        const ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(status.success(), c.success) << c.text;
    }
    // A status holds either a code or a signal; the other accessor must give nullopt, not 0.
    EXPECT_EQ(ExitStatus::from_wait_status(3 << 8).code(), 3);
    EXPECT_EQ(ExitStatus::from_wait_status(3 << 8).signal(), std::nullopt);
    EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM).signal(), SIGTERM);
    EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM).code(), std::nullopt);
}

TEST(ExitStatus, RealChildren) {
    // $$ is the shell's own pid, so the shell itself dies of the signal and wait sees no exit
    // code.
    const std::pair<const char*, const char*> cases[] = {
        {"exit 0", "exit status: 0"},
        {"exit 3", "exit status: 3"},
        {"kill -KILL $$", "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
        {"kill -USR1 $$", "signal: 10 (SIGUSR1)"},
    };
    for (const auto& [script, expected] : cases) {
        auto child = platform::process::spawn(sh(script));
        ASSERT_TRUE(child) << child.error().message;
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->text(), expected) << script;
    }
}

}  // namespace
