// The last-resort stop of every child process group we started: a group
// still running is ended with everything in it, and a child already reaped
// is no longer signalled (its pid may belong to someone else by then).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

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

// A leader that ends at once leaves a member running in its group. Once the
// leader is reaped its group is no longer ours to signal, and the member,
// whose group id it is, is not reached through the handle.
TEST(ChildProcessGroups, AReapedLeaderNoLongerSignalsItsGroup) {
    Command command = group_command("sleep 300 & echo $!");
    command.stdout_mode = Stdio::pipe;
    auto leader = spawn(command);
    ASSERT_TRUE(leader) << leader.error().message;
    UniqueFd out = leader->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t member = std::stoi(line);
    ASSERT_TRUE(leader->wait());
    ASSERT_EQ(::getpgid(member), leader->pid());

    EXPECT_EQ(leader->signal_group(SIGTERM).value_or(true), false);
    EXPECT_EQ(leader->signal_group(0).value_or(true), false);
    EXPECT_EQ(::kill(member, 0), 0) << "the member was signalled";

    ::kill(member, SIGKILL);
    int status = 0;
    (void)::waitpid(member, &status, 0);  // ours only when we are a subreaper
}

}  // namespace
}  // namespace platform::process
