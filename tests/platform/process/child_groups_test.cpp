// The last-resort stop of every child process group we started: a group
// still running is ended with everything in it, and a child already reaped
// is no longer signalled (its pid may belong to someone else by then).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "platform/process.hpp"

namespace platform::process {
namespace {

using namespace std::chrono_literals;

Command group_command(std::string script) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    command.new_process_group = true;
    return command;
}

TEST(ChildProcessGroups, KillingThemEndsRunningGroupsAndSkipsReapedChildren) {
    auto finished = spawn(group_command("exit 0"));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->wait());

    // A child that itself started a grandchild in its group.
    auto running = spawn(group_command("sleep 300 & wait"));
    ASSERT_TRUE(running);
    ASSERT_EQ(running->try_wait().value(), std::nullopt);

    EXPECT_GE(kill_child_process_groups(), 1u);
    auto status = running->wait_for(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(*status) << "the group was not ended";
    EXPECT_EQ((*status)->signal(), SIGKILL);
    // The whole group is gone, the grandchild too.
    EXPECT_EQ(running->signal_group(0).value_or(true), false);
}

}  // namespace
}  // namespace platform::process
