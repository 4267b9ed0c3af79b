// Running a child to completion with both output streams collected.
#include "support/process_fixture.hpp"

#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

using namespace process_test;
using proc::Stdio;

TEST(Capture, BothStreamsAndTheStatus) {
    auto out = proc::run_captured(sh("echo to out; echo to err >&2; printf 'no newline' >&2; exit 7"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "to out\n");
    EXPECT_EQ(out->stderr_bytes, "to err\nno newline");
    EXPECT_EQ(out->status.text(), "exit status: 7");
    EXPECT_FALSE(out->stdout_truncated);
    EXPECT_FALSE(out->stderr_truncated);
}

TEST(Capture, LargeOutputOnBothPipesDoesNotDeadlock) {
    // Far more than a pipe holds, on the error stream first: a reader that
    // waited on standard output alone would never see the child finish.
    const auto command = sh(
        "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
        "i=0; while [ $i -lt 2000 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done");
    auto out = proc::run_captured(command);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stderr_bytes.find_first_not_of('\0'), 3000000u);
    EXPECT_EQ(out->stdout_bytes.find_first_not_of('\0'), 2000000u);
    EXPECT_TRUE(out->stdout_bytes.ends_with("out 1999\n"));
    EXPECT_TRUE(out->stderr_bytes.ends_with("err 1999\n"));
}

TEST(Capture, ByteLimitKeepsTheStartAndDrainsTheRest) {
    proc::CaptureLimits limits;
    limits.max_bytes_per_stream = 1000;
    auto out = proc::run_captured(
        sh("printf 'begin'; head -c 1000000 /dev/zero; printf 'small' >&2"), limits);
    ASSERT_TRUE(out) << out.error().message;
    // The child was not cut off by a broken pipe: it ran to its own end.
    EXPECT_EQ(out->status.text(), "exit status: 0");
    EXPECT_EQ(out->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(out->stdout_bytes.starts_with("begin"));
    EXPECT_TRUE(out->stdout_truncated);
    EXPECT_EQ(out->stderr_bytes, "small");
    EXPECT_FALSE(out->stderr_truncated);

    limits.max_bytes_per_stream = 0;
    out = proc::run_captured(sh("printf x; printf y >&2"), limits);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "");
    EXPECT_TRUE(out->stdout_truncated && out->stderr_truncated);

    // Output of exactly the limit is whole, not truncated.
    limits.max_bytes_per_stream = 5;
    out = proc::run_captured(sh("printf 12345"), limits);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "12345");
    EXPECT_FALSE(out->stdout_truncated);
}

TEST(Capture, PipedStandardInputIsClosedAtOnce) {
    proc::Command command = sh("cat; echo done");
    command.stdin_mode = Stdio::pipe;
    auto out = proc::run_captured(command);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "done\n");
}

TEST(Capture, StartFailureIsAnError) {
    proc::Command command;
    command.program = "/nonexistent/tool";
    auto out = proc::run_captured(command);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "No such file or directory");
}

// Orphans come to the test process, so that after a capture every process
// it started can be accounted for.
class CaptureTimeout : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Nothing of ours is left: no running child and no zombie.
    static void expect_no_children() {
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // Reaps every orphan; each must have been ended by SIGKILL (a survivor
    // would end its sleep with status 0 much later).
    static int reap_orphans_killed() {
        int count = 0;
        int status = 0;
        while (::waitpid(-1, &status, 0) > 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ++count;
        }
        return count;
    }

    static proc::CaptureLimits limit(std::chrono::milliseconds time) {
        proc::CaptureLimits limits;
        limits.time_limit = time;
        return limits;
    }
};

TEST_F(CaptureTimeout, ChildIsKilledAndReaped) {
    auto out = proc::run_captured(sh("echo partial; exec sleep 30"), limit(std::chrono::milliseconds(50)));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(proc::k_timeout_kind));
    expect_no_children();
}

TEST_F(CaptureTimeout, ChildThatClosedItsPipesButKeepsRunning) {
    // The pipes reach end of file at once; the limit must still hold while
    // waiting for the child itself.
    auto out = proc::run_captured(sh("exec sleep 30 >/dev/null 2>&1"), limit(std::chrono::milliseconds(50)));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(proc::k_timeout_kind));
    expect_no_children();
}

TEST_F(CaptureTimeout, OwnGroupIsKilledWithTheChild) {
    // The grandchild holds the output pipe open: without the group kill the
    // capture could not end before it does.
    proc::Command command = sh("sleep 30 & echo started; wait");
    command.new_process_group = true;
    auto out = proc::run_captured(command, limit(std::chrono::milliseconds(300)));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(proc::k_timeout_kind));
    reap_orphans_killed();
}

TEST_F(CaptureTimeout, ChildThatFinishesInTimeIsUnaffected) {
    proc::CaptureLimits limits;
    limits.time_limit = std::chrono::seconds(60);
    auto out = proc::run_captured(sh("echo quick"), limits);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "quick\n");
    EXPECT_TRUE(out->status.success());
}

}  // namespace
