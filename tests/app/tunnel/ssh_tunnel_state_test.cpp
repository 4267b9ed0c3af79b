// The installed-tunnel state: generations, refreshes, reaping, reuse, leases
// and shutdown, with real child processes standing in for OpenSSH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "tunnel/ssh_tunnel_state.hpp"
#include "tunnel_test_support.hpp"

namespace {

using namespace tunnel_test;
using namespace zentrova_desktop::ssh_tunnel_state;
using zentrova_desktop::ssh_tunnel::SshTunnelProcess;

// Starts a shell script with a piped standard error and a process group of its own, then hands it
// to SshTunnelProcess, which owns the child from there on. The EXPECT macros are used because a
// function that returns a value cannot contain ASSERT.
SshTunnelProcess child_running(const std::string& script) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stderr_mode = platform::process::Stdio::pipe;
    command.new_process_group = true;
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child);
    auto process = SshTunnelProcess::adopt(std::move(*child));
    EXPECT_TRUE(process);
    return std::move(*process);
}

// exec replaces the shell, so the recorded pid is that of sleep itself and killing it leaves no
// grandchild. Ten minutes outlasts any wait in these tests.
SshTunnelProcess sleeper() { return child_running("exec sleep 600"); }

RemoteGatewayRequest request_for(std::string target, std::optional<std::uint16_t> port = std::nullopt) {
    RemoteGatewayRequest request;
    request.transport = "ssh";
    request.sshTarget = std::move(target);
    request.remotePort = port;
    return request;
}

platform::url::Url local_url(std::uint16_t port) {
    return *platform::url::Url::parse("ws://127.0.0.1:" + std::to_string(port));
}

// The slot goes both ways. On success the state takes the child and leaves behind the one it
// replaced, or nothing; on refusal the new child stays in the slot. The pair false, 0 ties the
// commit to no particular generation, which is why the same call works for a first and for a
// second install.
Result<SshTunnelSnapshot> install(SshTunnelState& state, std::optional<SshTunnelProcess>& slot,
                                  const std::string& target, std::uint16_t port, bool reopen = true) {
    return state.commit_ssh_tunnel(slot, request_for(target), local_url(port), false, 0, reopen);
}

TEST(SshTunnelState, NewChildrenRaiseTheGenerationAndHandBackTheReplacedOne) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> slot = sleeper();
    auto first = install(state, slot, "alpha", 20001);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1U);
    // There was no earlier tunnel, so nothing comes back.
    EXPECT_FALSE(slot.has_value());

    slot = sleeper();
    // Read before the commit, because afterwards the slot holds the other child.
    const pid_t second_pid = slot->pid();
    auto second = install(state, slot, "beta", 20002);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, 2U);
    ASSERT_TRUE(slot.has_value()) << "the replaced child comes back to the caller";
    const pid_t first_pid = slot->pid();
    EXPECT_NE(first_pid, second_pid);
    // Dropping the process object ends and reaps its child, so whoever receives a replaced child
    // disposes of it just by letting go.
    slot.reset();
    EXPECT_TRUE(process_gone(first_pid));
    EXPECT_TRUE(state.tunnel_generation_is_current(2));
    EXPECT_FALSE(state.tunnel_generation_is_current(1));

    // A refresh keeps generation, URL and child; it replaces request and mark.
    std::optional<SshTunnelProcess> empty;
    // An empty slot makes this a refresh, here bound to generation 2. Port 1 is passed on purpose:
    // the result must still show 20002, which proves that the URL belongs to the running child and
    // is not taken from the refresh.
    auto refreshed = state.commit_ssh_tunnel(empty, request_for("beta", 9000), local_url(1), true, 2, false);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->generation, 2U);
    EXPECT_EQ(refreshed->url.href(), "ws://127.0.0.1:20002/");
    EXPECT_EQ(refreshed->request.remotePort, 9000);
    auto snapshot = state.ssh_tunnel_snapshot(2);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->request.remotePort, 9000);
    // Snapshots are asked for by generation, so a holder of the replaced number gets nothing
    // instead of the newer tunnel's data.
    EXPECT_FALSE(state.ssh_tunnel_snapshot(1));

    state.stop_ssh_tunnel();
    EXPECT_TRUE(process_gone(second_pid));
}

TEST(SshTunnelState, CommitsThatMustNotInstallLeaveTheChildWithTheCaller) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> empty;
    // Neither a child in the slot nor an installed tunnel: there is nothing to refresh.
    auto unavailable = state.commit_ssh_tunnel(empty, request_for("a"), local_url(1), false, 0, false);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message, "The SSH connection is unavailable.");

    std::optional<SshTunnelProcess> slot = sleeper();
    ASSERT_TRUE(install(state, slot, "a", 20001));
    state.stop_ssh_tunnel();
    slot = sleeper();
    // The commit names generation 1, which was stopped in the meantime. It is refused although it
    // brings a live child, since otherwise a slow connection attempt could bring back a tunnel the
    // user had already ended.
    auto stale = state.commit_ssh_tunnel(slot, request_for("a"), local_url(20001), true, 1, false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "The SSH connection was superseded.");
    ASSERT_TRUE(slot.has_value());
    EXPECT_FALSE(state.has_ssh_tunnel());

    // A refresh of a tunnel whose child has ended.
    std::optional<SshTunnelProcess> quick = child_running("exit 0");
    // The child may already have ended by the time of the commit. Installing does not depend on
    // that; the end is noticed by the reap that follows.
    ASSERT_TRUE(install(state, quick, "a", 20001));
    ASSERT_TRUE(wait_until([&] { return state.reap_exited_ssh_tunnel().has_value(); }));
    // After the reap the record is still there but has no child, so the error differs from the one
    // given when no tunnel was ever installed.
    auto closed = state.commit_ssh_tunnel(empty, request_for("a"), local_url(20001), false, 0, false);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "The SSH connection closed. Retry the connection.");
}

TEST(SshTunnelState, AnEndedChildIsReapedOnceWithItsReopenMark) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> slot = sleeper();
    ASSERT_TRUE(install(state, slot, "a", 20001, true));
    EXPECT_FALSE(state.reap_exited_ssh_tunnel()) << "a running child is not reaped";
    state.stop_ssh_tunnel();

    // Stopping did not reset the counter, so this second install becomes generation 2, as checked
    // below.
    slot = child_running("exit 0");
    const pid_t pid = slot->pid();
    ASSERT_TRUE(install(state, slot, "a", 20001, true));
    std::optional<ExitedSshTunnel> exited;
    // Reaping does not block and the child needs a moment to exit, hence the polling. The answer
    // must be kept inside the lambda, because the exit is reported once and a later call returns
    // nothing.
    ASSERT_TRUE(wait_until([&] {
        exited = state.reap_exited_ssh_tunnel();
        return exited.has_value();
    }));
    EXPECT_TRUE(exited->reopen_on_exit);
    EXPECT_EQ(exited->tunnel.generation, 2U);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(state.reap_exited_ssh_tunnel());
    EXPECT_TRUE(state.has_ssh_tunnel()) << "the ended tunnel stays installed without child";
    // The target matches, but without a live child there is no tunnel to reuse.
    EXPECT_FALSE(state.reusable_ssh_tunnel(request_for("a")));
}

// The watchdog sleeps in this wait while there is nothing to watch.
TEST(SshTunnelState, WaitingForAChildEndsAtAnInstallOrWhenClosing) {
    SshTunnelState state;
    // Runs the blocking wait on a thread and records how it ended: -1 while it is still waiting, 1
    // for true and 0 for false.
    struct Waiter {
        std::atomic<int> answer{-1};
        std::thread thread;
        // Members are initialised in the order they are declared, so answer has its -1 before the
        // thread can store a result. Swapping the two declarations would let the start value
        // overwrite it.
        explicit Waiter(SshTunnelState& state) : thread([&] { answer = state.wait_for_tunnel_child() ? 1 : 0; }) {}
        // The join blocks until the wait has ended, so each block below has to install a child or
        // close the state before its Waiter goes out of scope.
        ~Waiter() { thread.join(); }
    };

    {
        Waiter waiter(state);
        // Gives the thread time to enter the wait; a wait that wrongly returned at once would have
        // left 0 or 1 by then.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(waiter.answer.load(), -1) << "no tunnel: the wait goes on";
        std::optional<SshTunnelProcess> slot = sleeper();
        ASSERT_TRUE(install(state, slot, "a", 20001));
        EXPECT_TRUE(wait_until([&] { return waiter.answer.load() == 1; }, 5s));
    }
    EXPECT_TRUE(state.wait_for_tunnel_child()) << "a running child answers at once";

    // The child ends and is reaped: the record stays, with nothing to watch.
    state.stop_ssh_tunnel();
    std::optional<SshTunnelProcess> quick = child_running("exit 0");
    ASSERT_TRUE(install(state, quick, "a", 20001));
    ASSERT_TRUE(wait_until([&] { return state.reap_exited_ssh_tunnel().has_value(); }));
    ASSERT_TRUE(state.has_ssh_tunnel());
    {
        Waiter waiter(state);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(waiter.answer.load(), -1) << "an ended child is nothing to watch";
        // Closing has to wake a thread that is already waiting, not merely affect later calls. The
        // false answer is what tells the waiter to stop, and the last line shows that it stays
        // false.
        state.mark_tunnel_state_closing();
        EXPECT_TRUE(wait_until([&] { return waiter.answer.load() == 0; }, 5s));
    }
    EXPECT_FALSE(state.wait_for_tunnel_child());
}

TEST(SshTunnelState, ReuseNeedsTheSameTargetPortUrlAndALiveChild) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> slot = sleeper();
    ASSERT_TRUE(state.commit_ssh_tunnel(slot, request_for("user@gateway", 18789), local_url(20001), false, 0, true));

    // A request that names no port accepts whichever remote port the tunnel was opened with, 18789
    // here. One that names a port must match it exactly.
    EXPECT_TRUE(state.reusable_ssh_tunnel(request_for("user@gateway")));
    // The target is compared as text, capitals included, although host names ignore case.
    EXPECT_FALSE(state.reusable_ssh_tunnel(request_for("user@Gateway")));
    EXPECT_FALSE(state.reusable_ssh_tunnel(request_for("user@gateway", 18790)));
    auto with_url = request_for("user@gateway");
    // Written without the final slash that the stored URL's text has; the two still match because
    // they are compared as parsed URLs.
    with_url.url = "ws://127.0.0.1:20001";
    EXPECT_TRUE(state.reusable_ssh_tunnel(with_url));
    with_url.url = "ws://127.0.0.1:20002";
    EXPECT_FALSE(state.reusable_ssh_tunnel(with_url));
    with_url.url = "ws://user:secret@127.0.0.1:20001";
    EXPECT_FALSE(state.reusable_ssh_tunnel(with_url)) << "a URL the policy refuses is never reused";
}

TEST(SshTunnelState, ClosingRefusesLeasesAndInstallsButKeepsTheTunnelUntilStopped) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> slot = sleeper();
    const pid_t pid = slot->pid();
    ASSERT_TRUE(install(state, slot, "a", 20001));
    state.mark_tunnel_state_closing();

    auto lease = state.acquire_tunnel_lease();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message, "Zentrova is quitting.");
    // Closing makes even the installed generation count as no longer current, while its snapshot
    // can still be read. Work in progress therefore gives up, yet the record remains until the
    // tunnel is stopped.
    EXPECT_FALSE(state.tunnel_generation_is_current(1));
    EXPECT_TRUE(state.ssh_tunnel_snapshot(1));
    EXPECT_TRUE(state.has_ssh_tunnel());
    EXPECT_FALSE(state.reap_exited_ssh_tunnel());
    // The refused child stays in the slot and ends with it when the test returns.
    slot = sleeper();
    auto refused = install(state, slot, "b", 20002);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The SSH connection was superseded.");

    state.shutdown_ssh_tunnel();  // no lease held: returns after killing the child
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(state.has_ssh_tunnel());
}

TEST(SshTunnelState, ShutdownWaitsForEveryLease) {
    SshTunnelState state;
    std::optional<SshTunnelProcess> slot = sleeper();
    const pid_t pid = slot->pid();
    ASSERT_TRUE(install(state, slot, "a", 20001));
    // Taken before closing, since no lease is handed out afterwards.
    auto lease = state.acquire_tunnel_lease();
    ASSERT_TRUE(lease);
    state.mark_tunnel_state_closing();

    std::atomic<bool> returned{false};
    // Shutdown blocks while the lease is out. Called on this thread, it would never let the
    // release below be reached.
    auto shutdown = platform::spawn_thread({.name = "test-shutdown"}, [&] {
        state.shutdown_ssh_tunnel();
        returned = true;
    });
    ASSERT_TRUE(shutdown);
    // The child is killed at once; the return waits for the lease.
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    // Once the child is gone, only the lease can still hold the shutdown back. The pause gives a
    // return that came too early time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    state.release_tunnel_lease(*lease);
    // After the join the flag is certain to be set, so it can be read without polling.
    ASSERT_TRUE(shutdown->join());
    EXPECT_TRUE(returned.load());
}

}  // namespace
