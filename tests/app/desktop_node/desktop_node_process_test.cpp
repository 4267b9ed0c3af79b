// The desktop node's children with real shell processes: output lines as
// the readers cut them, the stop's signal order and its give-up, and setup
// commands under their limits.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "desktop_node/desktop_node_process.hpp"
#include "desktop_node_test_support.hpp"

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using desktop_node_process::DesktopNodeProcess;
using desktop_node_process::OutputLine;
using desktop_node_test::group_exists;
using desktop_node_test::group_with_pid;
using desktop_node_test::shell;
using desktop_node_test::short_timing;

// Every line the child writes until its pipes close, after a clean stop.
std::vector<OutputLine> all_lines(DesktopNodeProcess& process) {
    std::vector<OutputLine> lines;
    test_support::wait_for(
        [&] {
            auto exited = desktop_node_process::inspect_desktop_node_process(process);
            return exited && *exited;
        },
        10s);
    EXPECT_TRUE(desktop_node_process::stop_desktop_node_process(process, short_timing()));
    for (auto batch = desktop_node_process::drain_output(process); !batch.empty();
         batch = desktop_node_process::drain_output(process)) {
        for (auto& line : batch) lines.push_back(std::move(line));
    }
    return lines;
}

TEST(DesktopNodeProcess, ReadersCutOutputIntoLines) {
    struct Case {
        const char* script;
        std::vector<std::pair<bool, std::string>> lines;
        bool overflow;
    };
    const std::string long_line(20000, 'x');
    const Case cases[] = {
        // The last line without a line feed still arrives; a carriage
        // return is an ordinary byte; invalid UTF-8 becomes U+FFFD.
        {"printf 'one\\r\\ntwo'", {{true, "one\r"}, {true, "two"}}, false},
        {"printf 'out\\n'; printf 'err\\n' >&2", {{true, "out"}, {false, "err"}}, false},
        {"printf '\\377ok\\n'", {{true, "\xEF\xBF\xBDok"}}, false},
        {"head -c 20000 /dev/zero | tr '\\0' x; echo; echo after",
         {{true, long_line.substr(0, 16384)}, {true, "after"}},
         true},
    };
    for (const auto& c : cases) {
        auto process = desktop_node_process::spawn_desktop_node_process(shell(c.script));
        ASSERT_TRUE(process) << process.error().message;
        auto lines = all_lines(*process);
        // Lines of the two streams may interleave; compare each stream.
        for (const bool from_stdout : {true, false}) {
            std::vector<std::string> got;
            std::vector<std::string> want;
            for (const auto& line : lines)
                if (line.from_stdout == from_stdout) got.push_back(line.text);
            for (const auto& [stream, text] : c.lines)
                if (stream == from_stdout) want.push_back(text);
            EXPECT_EQ(got, want) << c.script;
        }
        EXPECT_EQ(process->output_overflow->load(), c.overflow) << c.script;
        if (c.overflow) {
            EXPECT_TRUE(lines.front().cut);
        }
    }
}

TEST(DesktopNodeProcess, AFullChannelDropsLinesUntilDrained) {
    auto process = desktop_node_process::spawn_desktop_node_process(shell("seq 1 100; read go; echo last"));
    ASSERT_TRUE(process) << process.error().message;
    ASSERT_TRUE(test_support::wait_for([&] { return process->output_overflow->load(); }, 10s));
    auto first = desktop_node_process::drain_output(*process);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front().text, "1");
    EXPECT_EQ(first.back().text, "64");
    // Room again: the next line arrives. Writing a line feed lets the shell
    // go on to it.
    const char go = '\n';
    ASSERT_EQ(::write(process->child.stdin_fd(), &go, 1), 1);
    // The reader may not have reached the end of the burst when the test
    // drained: the burst's tail then arrives before "last", in order.
    std::vector<OutputLine> later;
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            for (auto& line : desktop_node_process::drain_output(*process)) later.push_back(line);
            return !later.empty() && later.back().text == "last";
        },
        10s));
    int previous = 64;
    for (std::size_t i = 0; i + 1 < later.size(); ++i) {
        const int number = std::stoi(later[i].text);
        EXPECT_GT(number, previous) << later[i].text;
        EXPECT_LE(number, 100) << later[i].text;
        previous = number;
    }
    EXPECT_TRUE(desktop_node_process::stop_desktop_node_process(*process, short_timing()));
}

TEST(DesktopNodeProcess, StopEndsTheWholeGroup) {
    struct Case {
        const char* what;
        const char* script;
        bool needs_kill;
    };
    // READY is where the script marks that its traps are set; a script
    // without it is stopped once its group has gone.
    const Case cases[] = {
        {"a child that ends on SIGTERM", "READY; sleep 60", false},
        {"a child that ends when its stdin closes", "trap '' TERM; READY; cat >/dev/null", false},
        {"a child that ignores SIGTERM", "trap '' TERM; READY; while :; do sleep 0.05; done", true},
        {"a grandchild that ignores SIGTERM", "(trap '' TERM; READY; while :; do sleep 0.05; done) & wait", true},
        {"a group that has already gone", "exit 0", false},
    };
    const auto ready = test_support::temp_dir() / "ready";
    for (const auto& c : cases) {
        std::filesystem::remove(ready);
        std::string script = c.script;
        const bool marks = script.find("READY") != std::string::npos;
        if (marks) script.replace(script.find("READY"), 5, ": > '" + ready.string() + "'");
        // A stop that needs no SIGKILL is told apart by ending well before
        // the kill would come, so that bound is wide: a loaded machine may
        // take a second to deliver SIGTERM and reap.
        auto timing = short_timing();
        if (!c.needs_kill) {
            timing.kill_after = 5s;
            timing.give_up_after = 10s;
        }
        auto process = desktop_node_process::spawn_desktop_node_process(shell(script));
        ASSERT_TRUE(process) << process.error().message;
        const pid_t group = process->child.pid();
        if (marks) {
            ASSERT_TRUE(test_support::wait_for([&] { return std::filesystem::exists(ready); }, 10s)) << c.what;
        } else {
            ASSERT_TRUE(test_support::wait_for([&] { return !group_exists(group); }, 10s)) << c.what;
        }
        const auto started = std::chrono::steady_clock::now();
        auto stopped = desktop_node_process::stop_desktop_node_process(*process, timing);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(stopped) << c.what << ": " << stopped.error().message;
        EXPECT_FALSE(group_exists(group)) << c.what;
        EXPECT_TRUE(process->readers.empty()) << c.what;
        if (c.needs_kill) {
            EXPECT_GE(took, timing.kill_after) << c.what;
        } else {
            EXPECT_LT(took, timing.kill_after) << c.what;
        }
    }
}

TEST(DesktopNodeProcess, StopGivesUpOnAPipeHeldOutsideTheGroup) {
    const auto pid_file = test_support::temp_dir() / "outside.pid";
    // The grandchild leaves the group with setsid and keeps stdout open.
    auto process = desktop_node_process::spawn_desktop_node_process(
        shell("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & sleep 0.2; exit 0"));
    ASSERT_TRUE(process) << process.error().message;
    ASSERT_TRUE(test_support::wait_for([&] { return !test_support::read_file(pid_file).empty(); }, 10s));
    const pid_t outside = std::stoi(test_support::read_file(pid_file));
    auto stopped = desktop_node_process::stop_desktop_node_process(*process, short_timing());
    ::kill(outside, SIGKILL);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message,
              "Desktop sharing could not finish stopping its process tree. No replacement was started.");
    // Once the pipe closes, the next stop succeeds.
    EXPECT_TRUE(test_support::wait_for(
        [&] { return static_cast<bool>(desktop_node_process::stop_desktop_node_process(*process, short_timing())); },
        10s));
}

// The stop is retried while a process outside the group keeps the pipe
// open. Once the leader was reaped and its group found empty, the group's
// id is free, and a new group may have it by the next try: that group hears
// nothing of the retried stops.
TEST(DesktopNodeProcess, ARetriedStopNeverSignalsTheGroupIdOnceItsGroupIsGone) {
    if (!desktop_node_test::pids_can_be_chosen()) GTEST_SKIP() << "a child's pid cannot be chosen here";
    const auto dir = test_support::temp_dir();
    const auto pid_file = dir / "holder.pid";
    const auto heard = dir / "heard";
    // Another process can take the freed id first only once the machine's
    // pids have come round meanwhile: then the whole scene is played again
    // with a new child.
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(pid_file);
        std::filesystem::remove(heard);
        auto process = desktop_node_process::spawn_desktop_node_process(
            shell("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & sleep 0.2; exit 0"));
        ASSERT_TRUE(process) << process.error().message;
        ASSERT_TRUE(test_support::wait_for([&] { return !test_support::read_file(pid_file).empty(); }, 10s));
        const pid_t holder = std::stoi(test_support::read_file(pid_file));
        const pid_t group = process->child.pid();
        auto first = desktop_node_process::stop_desktop_node_process(*process, short_timing());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message,
                  "Desktop sharing could not finish stopping its process tree. No replacement was started.");
        ASSERT_FALSE(group_exists(group));

        // A new group under the freed id, which notes every SIGTERM it gets.
        auto other =
            group_with_pid(group, "trap 'echo TERM >> " + heard.string() + "' TERM; while :; do sleep 0.05; done");
        if (!other) ::kill(holder, SIGKILL);
        ASSERT_TRUE(other) << other.error().message;
        if (!*other) {
            ::kill(holder, SIGKILL);
            continue;
        }
        ASSERT_TRUE(test_support::wait_for([&] { return group_exists(group); }, 10s));

        auto again = desktop_node_process::stop_desktop_node_process(*process, short_timing());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message,
                  "Desktop sharing could not finish stopping its process tree. No replacement was started.");
        desktop_node_test::expect_untouched_then_end(**other, heard);

        // Once the pipe closes, the stop succeeds without signalling anybody.
        ::kill(holder, SIGKILL);
        EXPECT_TRUE(test_support::wait_for(
            [&] { return static_cast<bool>(desktop_node_process::stop_desktop_node_process(*process, short_timing())); },
            10s));
        return;
    }
    FAIL() << "in every round the freed id was in use when the new group asked for it";
}

TEST(DesktopNodeProcess, GroupSignalsAnswerPresenceOrSayWhy) {
    auto invalid = desktop_node_process::signal_desktop_node_group(1, 0);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "Invalid desktop sharing process identity.");
    auto none = desktop_node_process::signal_desktop_node_group(0, SIGTERM);
    ASSERT_FALSE(none);

    auto process = desktop_node_process::spawn_desktop_node_process(shell("sleep 60"));
    ASSERT_TRUE(process);
    EXPECT_TRUE(*desktop_node_process::signal_desktop_node_group(process->child.pid(), 0));
    ASSERT_TRUE(desktop_node_process::stop_desktop_node_process(*process, short_timing()));
    // The stop ends with the group's pipe; a member that has exited may stay
    // a zombie until its new parent reaps it, and a zombie still answers.
    EXPECT_TRUE(test_support::wait_for(
        [&] { return !*desktop_node_process::signal_desktop_node_group(process->child.pid(), 0); }, 10s));
}

TEST(DesktopNodeProcess, SpawnFailureSaysWhy) {
    platform::process::Command command;
    command.program = "/nonexistent/zentrova";
    auto process = desktop_node_process::spawn_desktop_node_process(command);
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().message, "Could not start desktop sharing: No such file or directory (os error 2)");
}

class SetupCommand : public testing::Test {
protected:
    // The CLI is a script of the test's own; its arguments are ignored.
    platform::Result<desktop_node_process::SetupCommandOutput> run(
        const std::string& body, std::optional<std::chrono::milliseconds> limit = {}) {
        cli.program = desktop_node_test::write_script(test_support::temp_dir() / "cli", body);
        cli.state_dir = test_support::temp_dir() / "state";
        auto timing = short_timing();
        if (limit) timing.setup_limit = *limit;
        return desktop_node_process::run_desktop_setup_command({cli, state, counter, slot, timing}, {"--version"});
    }

    cli_location::LocalCli cli;
    desktop_node::SharedNodeState state{"desktop node state"};
    std::uint64_t counter = 0;
    std::optional<DesktopNodeProcess> slot;
};

TEST_F(SetupCommand, ReturnsBothStreamsForAnyExitStatus) {
    auto output = run("printf '{\"ok\":false}\\n'; echo warn >&2; printf 'tail'; exit 1\n");
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "{\"ok\":false}\ntail\n");
    EXPECT_EQ(output->stderr_text, "warn\n");
    EXPECT_EQ(output->status.code(), 1);
    EXPECT_FALSE(slot);
}

TEST_F(SetupCommand, EndsEarlyWithItsSentence) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::chrono::milliseconds> limit;
        const char* text;
    };
    const Case cases[] = {
        {"a cut line",
         "head -c 20000 /dev/zero | tr '\\0' x; echo\n",
         {},
         "Desktop sharing setup returned too much output; no node was started."},
        {"over a mebibyte",
         "i=0; while [ $i -lt 80 ]; do head -c 16000 /dev/zero | tr '\\0' y; echo; i=$((i+1)); done\n",
         {},
         "Desktop sharing setup returned too much output; no node was started."},
        {"past its time", "sleep 30\n", 300ms,
         "The local CLI did not finish preparing desktop sharing. Update the CLI and try again."},
    };
    for (const auto& c : cases) {
        auto output = run(c.body, c.limit);
        ASSERT_FALSE(output) << c.what;
        EXPECT_EQ(output.error().message, c.text) << c.what;
        EXPECT_FALSE(slot) << c.what;
    }
}

TEST_F(SetupCommand, ANewerRequestCutsItShort) {
    // The newer request comes while the command runs, which its marker says.
    const auto running = test_support::temp_dir() / "running";
    std::filesystem::remove(running);
    std::thread newer([&] {
        EXPECT_TRUE(test_support::wait_for([&] { return std::filesystem::exists(running); }, 30s));
        ++state.lock()->requests;
    });
    auto output = run(": > '" + running.string() + "'; sleep 30\n");
    newer.join();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "Desktop sharing setup was superseded.");

    // Already overtaken: nothing starts.
    const auto marker = test_support::temp_dir() / "ran";
    auto skipped = run("touch " + marker.string() + "\n");
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message, "Desktop sharing setup was superseded.");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zentrova_desktop
