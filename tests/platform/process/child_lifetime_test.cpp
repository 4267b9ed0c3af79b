// How long our children live. A child ends with the process that started it,
// however that process ends (here: SIGKILL), and not when the thread that
// asked for it ends; a child meant to outlive us does. Ending every child at
// once stops each group that still runs, skips a reaped child, leaves the
// outliving child alone and refuses every later start, also one under way
// with a child stuck before its exec, which holds up no other child's wait. And once a leader has
// been reaped its group is no longer signalled through its handle, since its
// id may belong to someone else by then.
//
// The starting is done by a helper process (support/lifetime_helper.cpp),
// since ending every child and being killed are for a whole process. This
// process is a subreaper, so the helper's children come to us when it dies,
// and we can read what ended them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace platform::process {
namespace {

class Helper {
public:
    explicit Helper(std::vector<std::string> args) {
        Command command;
        command.program = PROCESS_LIFETIME_HELPER;
        command.args = std::move(args);
        command.stdin_mode = Stdio::pipe;
        command.stdout_mode = Stdio::pipe;
        auto spawned = spawn(command);
        if (!spawned) throw std::runtime_error(spawned.error().message);
        m_child.emplace(std::move(*spawned));
        m_out = m_child->take_stdout();
    }

    // The next line it reports, or nothing at its end or when none came
    // within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string text;
        for (char c = 0;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready{m_out.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            if (::read(m_out.get(), &c, 1) != 1) return std::nullopt;
            if (c == '\n') return text;
            text += c;
        }
    }
    // Every line until its end, by the first word.
    std::map<std::string, std::string> report() {
        std::map<std::string, std::string> found;
        while (auto next = line()) {
            const auto space = next->find(' ');
            found[next->substr(0, space)] = space == std::string::npos ? "" : next->substr(space + 1);
        }
        return found;
    }
    Child& child() { return *m_child; }

private:
    std::optional<Child> m_child;
    UniqueFd m_out;
};

// What ended one of our own children (an orphan of the helper's that came
// to us): stopped with SIGTERM now unless something else ended it first.
int what_ended(pid_t pid) {
    (void)::kill(pid, SIGTERM);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

class ChildLifetime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ChildLifetime, TheThreadThatAskedForAChildMayEndFirst) {
    Helper helper({"thread-ends"});
    const auto report = helper.report();
    EXPECT_EQ(report.count("signal") ? report.at("signal") : "no report", std::to_string(SIGTERM))
        << "the child did not live until it was stopped";
    auto status = helper.child().wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
}

TEST_F(ChildLifetime, AChildEndsWithItsParentUnlessItIsMeantToOutliveIt) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int ended_by;
    };
    const Case cases[] = {
        {"ends with the parent", {"keep"}, SIGKILL},
        {"outlives the parent", {"keep", "outlive"}, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Helper helper(c.args);
        const auto line = helper.line();
        ASSERT_TRUE(line && line->starts_with("pid ")) << line.value_or("no report");
        const pid_t pid = std::stoi(line->substr(4));
        ASSERT_EQ(::kill(helper.child().pid(), SIGKILL), 0);
        auto status = helper.child().wait();
        ASSERT_TRUE(status);
        ASSERT_EQ(status->signal(), SIGKILL);
        // The helper is reaped, so whatever its end sent its child has been
        // sent; a SIGTERM now changes nothing for a child already killed.
        EXPECT_EQ(what_ended(pid), c.ended_by);
    }
}

TEST_F(ChildLifetime, EndingEveryChildStopsTheRunningOnesAndRefusesNewOnes) {
    Helper helper({"end-all"});
    const auto report = helper.report();
    auto status = helper.child().wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->success()) << status->text();
    ASSERT_TRUE(report.count("grandchild"));

    // The group child and the plain child, not the reaped one nor the one
    // meant to outlive us.
    EXPECT_EQ(report.at("signalled"), "2");
    EXPECT_EQ(report.at("leader"), std::to_string(SIGKILL));
    EXPECT_EQ(report.at("plain"), std::to_string(SIGKILL));
    EXPECT_EQ(what_ended(std::stoi(report.at("grandchild"))), SIGKILL) << "the group was not ended whole";
    EXPECT_EQ(report.at("later"), "refused ECANCELED");
    EXPECT_EQ(report.at("outliving"), std::to_string(SIGTERM));
}

// A child stuck between its clone and its exec (its working directory or
// its program on a network file system that stopped answering) holds up the
// thread that starts children and nothing else: another child is still
// reaped and every child ended, so the quit's deadline still leaves. Held
// until the helper has gone, the child finds its parent gone and never runs
// its program; released while the helper runs, it started after every child
// was ended, and is ended at once.
TEST_F(ChildLifetime, AChildHeldBeforeItsExecHoldsUpNoOtherChildNorTheQuit) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> start;  // what the held start answers
        int exit_code;
    };
    const Case cases[] = {
        {"the deadline leaves while it is held", {"held-spawn"}, std::nullopt, 3},
        {"released after every child was ended", {"held-spawn", "release"}, "refused ECANCELED", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Helper helper(c.args);
        // The end of the helper's standard input releases the held child,
        // also when a check below gives up on the case.
        struct Release {
            Child& child;
            ~Release() { child.close_stdin(); }
        } release{helper.child()};
        const auto held = helper.line();
        ASSERT_TRUE(held && held->starts_with("held ")) << held.value_or("no report");
        const pid_t pid = std::stoi(held->substr(5));

        ASSERT_EQ(helper.line(30s).value_or("no report"), "reaped " + std::to_string(SIGKILL))
            << "another child could not be reaped while one was held";
        ASSERT_EQ(helper.line(30s).value_or("no report"), "signalled 0")
            << "the children could not be ended while one was held";
        if (c.start) {
            helper.child().close_stdin();
            EXPECT_EQ(helper.line(30s).value_or("no report"), "held-start " + *c.start);
        }
        auto status = helper.child().wait_for(1min);
        ASSERT_TRUE(status && *status);
        EXPECT_EQ((*status)->code(), c.exit_code) << (*status)->text();

        helper.child().close_stdin();
        int ended = 0;
        if (c.start) {
            // Ended and reaped by the helper before the start answered.
            EXPECT_EQ(::waitpid(pid, &ended, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        } else {
            // Ours now, and it ends by itself before its program runs.
            ASSERT_EQ(::waitpid(pid, &ended, 0), pid);
            EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 127) << ended;
        }
    }
}

// A start refused because the stack children start on could not be mapped
// is tried again with the next start.
TEST(ChildStack, AStackThatCouldNotBeMappedIsMappedAtTheNextStart) {
    Helper helper({"stack-fault"});
    const auto report = helper.report();
    auto status = helper.child().wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->success()) << status->text();
    EXPECT_EQ(report.count("faulted") ? report.at("faulted") : "no report", "refused ENOMEM");
    EXPECT_EQ(report.count("later") ? report.at("later") : "no report", "exit 0");
}

// A leader that ends at once leaves a member running in its group. Once the
// leader is reaped its group is no longer ours to signal, and the member,
// whose group id it is, is not reached through the handle.
TEST(ChildProcessGroups, AReapedLeaderNoLongerSignalsItsGroup) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 300 & echo $!"};
    command.new_process_group = true;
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
