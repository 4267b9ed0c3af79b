// A desktop sharing child's group id once the child has exited: it stays
// the child's own until the stop has seen the group empty, and is never
// signalled after that, when another program's group may have been given
// it. Scenes with real shell children; a freed id is handed to a new group
// by asking the kernel for that pid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

#include "desktop_node/desktop_node_process.hpp"
#include "desktop_node_test_support.hpp"

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using desktop_node_process::DesktopNodeProcess;
using desktop_node_test::group_with_pid;
using desktop_node_test::shell;
using desktop_node_test::short_timing;

// The state letter of process `pid`, or nothing once its id is free.
std::optional<std::string> process_state(pid_t pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    if (!(fields >> state)) return std::nullopt;
    return state;
}

// The node's run loop sees its child exited and then stops it. Between the
// two, the child's id must stay the child's: the stop's SIGTERM goes to it.
TEST(DesktopNodeGroupId, AChildSeenExitedKeepsItsIdUntilTheStopFindsItsGroupEmpty) {
    auto process = desktop_node_process::spawn_desktop_node_process(shell("exit 3"));
    ASSERT_TRUE(process) << process.error().message;
    const pid_t pid = process->child.pid();
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            auto exited = desktop_node_process::inspect_desktop_node_process(*process);
            return exited && *exited;
        },
        10s));
    // Seen again, it answers the same.
    auto again = desktop_node_process::inspect_desktop_node_process(*process);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(process_state(pid), "Z") << "the exited child's id was let go before the stop";
    EXPECT_TRUE(*desktop_node_process::signal_desktop_node_group(pid, 0));

    ASSERT_TRUE(desktop_node_process::stop_desktop_node_process(*process, short_timing()));
    ASSERT_TRUE(process->child.status());
    EXPECT_EQ(process->child.status()->code(), 3);
    EXPECT_EQ(process_state(pid), std::nullopt);
}

// A setup command exits at once but leaves a helper in a session of its own
// that holds its stdout: the command runs to its time limit, and its stop
// gives up on the pipe. Once the command's group is empty, its id may go to
// another program's group, within the limit or between two tries of the
// stop: that group hears nothing of either.
TEST(DesktopNodeGroupId, ASetupCommandNeverSignalsTheIdItsGroupLeft) {
    if (!desktop_node_test::pids_can_be_chosen()) GTEST_SKIP() << "a child's pid cannot be chosen here";
    const auto dir = test_support::temp_dir();
    const auto leader_file = dir / "leader.pid";
    const auto holder_file = dir / "holder.pid";
    const auto heard = dir / "heard";
    cli_location::LocalCli cli;
    cli.program = desktop_node_test::write_script(
        dir / "cli", "echo $$ > " + leader_file.string() + "\nsetsid sh -c 'echo $$ > " + holder_file.string() +
                         "; exec sleep 60' &\nexit 0\n");
    cli.state_dir = dir / "state";
    desktop_node::SharedNodeState state{"desktop node state"};
    std::optional<DesktopNodeProcess> slot;
    auto timing = short_timing();
    timing.setup_limit = 2s;
    const std::string gave_up =
        "Desktop sharing could not finish stopping its process tree. No replacement was started.";

    // Another process can take the freed id first only once the machine's
    // pids have come round meanwhile: then the whole scene is played again
    // with a new command.
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(leader_file);
        std::filesystem::remove(holder_file);
        std::filesystem::remove(heard);
        std::optional<platform::Result<desktop_node_process::SetupCommandOutput>> result;
        std::atomic<bool> done{false};
        std::thread runner([&] {
            result.emplace(desktop_node_process::run_desktop_setup_command({cli, state, 0, slot, timing}, {"--version"}));
            done = true;
        });
        ASSERT_TRUE(test_support::wait_for(
            [&] {
                return !test_support::read_file(leader_file).empty() && !test_support::read_file(holder_file).empty();
            },
            10s));
        const pid_t leader = std::stoi(test_support::read_file(leader_file));
        const pid_t holder = std::stoi(test_support::read_file(holder_file));

        // A new group under the command's id as soon as the id is free,
        // which notes every SIGTERM it gets. The command's stop frees it
        // before the run ends, so one try after the end finds it free unless
        // another process took it.
        const std::string listener = "trap 'echo TERM >> " + heard.string() + "' TERM; while :; do sleep 0.05; done";
        std::optional<desktop_node_test::OtherGroup> other;
        std::string refused;
        EXPECT_TRUE(test_support::wait_for(
            [&] {
                const bool ended = done;
                auto made = group_with_pid(leader, listener);
                if (!made) {
                    refused = made.error().message;
                    return true;
                }
                if (*made) other.emplace(std::move(**made));
                return other || ended;
            },
            60s));
        runner.join();
        if (!refused.empty()) ::kill(holder, SIGKILL);
        ASSERT_EQ(refused, "");
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message, gave_up);
        ASSERT_TRUE(slot);
        // Not given to the new group, the id was taken by another process,
        // unless the command's exited leader still holds it.
        if (!other) {
            ASSERT_TRUE(slot->child.status()) << "the command's leader was not reaped by the end of its run";
        } else {
            // The run loop tries the stop again on its next request.
            auto retried = desktop_node_process::stop_desktop_node_process(*slot, timing);
            ASSERT_FALSE(retried);
            EXPECT_EQ(retried.error().message, gave_up);
            desktop_node_test::expect_untouched_then_end(*other, heard);
        }

        // Once the pipe closes, the stop succeeds.
        ::kill(holder, SIGKILL);
        EXPECT_TRUE(test_support::wait_for(
            [&] { return static_cast<bool>(desktop_node_process::stop_desktop_node_process(*slot, timing)); }, 10s));
        slot.reset();
        if (other) return;
    }
    FAIL() << "in every round the freed id was in use when the new group asked for it";
}

// Runs `body` on a thread that sees no process in /proc: the thread has a
// mount namespace of its own, in which /proc is the empty directory under
// the mount. False when that cannot be made here (not root, no mount
// namespaces).
bool without_proc(const std::function<void()>& body) {
    bool made = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::umount2("/proc", MNT_DETACH) != 0) return;
        made = true;
        body();
    }).join();
    return made;
}

// Where the stop cannot see the group's members, a leader that has ended
// may have left some behind. While the leader is unreaped the group's id is
// still its own, so the group is ended with SIGKILL before the leader is
// reaped; the stop then succeeds once the members' pipes close. A leader
// that ended alone is stopped as soon, without waiting for the kill moment.
TEST(DesktopNodeGroupId, AStopThatCannotSeeTheMembersEndsTheGroupBeforeItReapsTheLeader) {
    struct Case {
        const char* name;
        std::string script;
        bool member;
    };
    const Case cases[] = {
        {"a member that ignores SIGTERM", "(trap '' TERM; exec sleep 300) & echo $!; wait", true},
        {"a leader that ended alone", "echo none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = desktop_node_process::spawn_desktop_node_process(shell(c.script));
        ASSERT_TRUE(process) << process.error().message;
        const pid_t group = process->child.pid();
        std::string first;
        ASSERT_TRUE(test_support::wait_for(
            [&] {
                for (auto& line : desktop_node_process::drain_output(*process)) {
                    if (first.empty()) first = line.text;
                }
                return !first.empty();
            },
            10s));
        if (!c.member) {
            ASSERT_TRUE(test_support::wait_for(
                [&] {
                    auto exited = desktop_node_process::inspect_desktop_node_process(*process);
                    return exited && *exited;
                },
                10s));
        }
        // The kill moment far off: only a stop that ends the group at once
        // succeeds before it gives up.
        auto timing = short_timing();
        timing.kill_after = 20s;
        timing.give_up_after = 25s;
        std::optional<platform::Result<void>> stopped;
        const auto started = std::chrono::steady_clock::now();
        if (!without_proc([&] { stopped = desktop_node_process::stop_desktop_node_process(*process, timing); })) {
            (void)desktop_node_process::signal_desktop_node_group(group, SIGKILL);
            GTEST_SKIP() << "no thread without /proc can be made here";
        }
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(stopped);
        if (!*stopped) (void)desktop_node_process::signal_desktop_node_group(group, SIGKILL);
        ASSERT_TRUE(*stopped) << stopped->error().message;
        EXPECT_LT(took, timing.kill_after);
        EXPECT_FALSE(desktop_node_test::group_exists(group));
        ASSERT_TRUE(process->child.status());
        if (c.member) {
            // Gone, or ended and waiting for its new parent to reap it.
            const auto state = process_state(std::stoi(first));
            EXPECT_TRUE(!state || *state == "Z") << "the member still runs: " << *state;
        }
    }
}

}  // namespace
}  // namespace zentrova_desktop
