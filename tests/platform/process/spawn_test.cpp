// Starting children: argument vectors, environments, program lookup on the
// child's PATH, standard streams, descriptors, signals, process groups and
// the lifetime of the Child handle.
#include "support/process_fixture.hpp"

#include <platform/process_fault.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace process_test;
using proc::Stdio;

// Reads a descriptor to end of file.
std::string read_all(const proc::UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string captured_stdout(const proc::Command& command) {
    auto out = proc::run_captured(command);
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->stdout_bytes : std::string();
}

TEST(Spawn, ArgumentsReachTheChildVerbatim) {
    // No shell sits between us and the child: quotes, dollars, globs and
    // empty arguments arrive as given.
    const auto command =
        sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", {"two words", "", "$HOME", "*", "'q'"});
    EXPECT_EQ(captured_stdout(command), "[two words]\n[]\n[$HOME]\n[*]\n['q']\n");
}

TEST(Spawn, ArgvZeroIsTheProgramAsGiven) {
    proc::Command command;
    command.program = "sh";
    command.args = {"-c", "echo \"$0\""};
    command.environment.set("PATH", "/usr/bin:/bin");
    auto out = proc::run_captured(command);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "sh\n");
}

TEST(Spawn, EnvironmentIsExactlyTheOneBuilt) {
    proc::Command command;
    command.program = "/usr/bin/env";
    command.environment = proc::Environment();
    command.environment.set("ONLY", "this one");
    EXPECT_EQ(captured_stdout(command), "ONLY=this one\n");
}

TEST(Spawn, EnvironmentCopyWithChanges) {
    ASSERT_EQ(::setenv("PROC_TEST_REMOVED", "gone", 1), 0);
    ASSERT_EQ(::setenv("PROC_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("PROC_TEST_CHANGED", "old", 1), 0);
    proc::Command command = sh("echo \"${PROC_TEST_REMOVED-unset} $PROC_TEST_KEPT $PROC_TEST_CHANGED\"");
    command.environment.unset("PROC_TEST_REMOVED");
    command.environment.set("PROC_TEST_CHANGED", "new");
    ::unsetenv("PROC_TEST_REMOVED");
    ::unsetenv("PROC_TEST_KEPT");
    ::unsetenv("PROC_TEST_CHANGED");
    // The command took its copy when it was made; later changes to our own
    // environment do not reach the child.
    EXPECT_EQ(captured_stdout(command), "unset kept new\n");
}

TEST(Spawn, EnvironmentLookupAndInvalidEntries) {
    proc::Environment env;
    env.set("A", "1");
    env.set("AB", "2");
    env.set("A", "3");
    EXPECT_EQ(env.get("A"), "3");
    EXPECT_EQ(env.get("AB"), "2");
    EXPECT_EQ(env.get("A=3"), std::nullopt);
    EXPECT_EQ(env.entries(), (std::vector<std::string>{"AB=2", "A=3"}));
    EXPECT_TRUE(env.valid());

    for (const std::string& name : {std::string("BAD=NAME"), std::string(), std::string("N\0UL", 4)}) {
        proc::Command command = sh("exit 0");
        command.environment.set(name, "x");
        auto child = proc::spawn(command);
        ASSERT_FALSE(child) << name;
        EXPECT_EQ(child.error().kind, "EINVAL");
    }
    proc::Command command = sh("exit 0");
    command.args.push_back(std::string("nul\0inside", 10));
    auto child = proc::spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, "EINVAL");
}

TEST(Spawn, BareNameIsFoundOnTheChildsPathOnly) {
    ScratchDir dir;
    write_script(dir.path() / "proc-test-tool", "echo found me", fs::perms::owner_all);

    proc::Command command;
    command.program = "proc-test-tool";
    command.environment.set("PATH", "/nonexistent:" + dir.path().native());
    EXPECT_EQ(captured_stdout(command), "found me\n");

    // "sh" is on our PATH, but the child's PATH does not have it.
    proc::Command missing;
    missing.program = "sh";
    missing.args = {"-c", "exit 0"};
    missing.environment.set("PATH", dir.path().native());
    auto child = proc::spawn(missing);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory");
    EXPECT_EQ(child.error().kind, "ENOENT");

    // Without any PATH nothing is found either.
    missing.environment.unset("PATH");
    child = proc::spawn(missing);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, "ENOENT");
}

TEST(Spawn, EmptyAndRelativePathEntriesAreSkipped) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "rel");
    write_script(dir.path() / "proc-test-tool", "echo cwd", fs::perms::owner_all);
    write_script(dir.path() / "rel" / "proc-test-tool", "echo relative", fs::perms::owner_all);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());

    proc::Command command;
    command.program = "proc-test-tool";
    for (const char* path : {"", ":", "rel", ".:rel", "rel::./rel:/nonexistent"}) {
        command.environment.set("PATH", path);
        auto child = proc::spawn(command);
        EXPECT_FALSE(child) << "PATH=" << path;
        if (!child) {
            EXPECT_EQ(child.error().kind, "ENOENT") << "PATH=" << path;
        }
    }
    command.environment.set("PATH", "rel::" + (dir.path() / "rel").native());
    EXPECT_EQ(captured_stdout(command), "relative\n");
    fs::current_path(old_cwd);
}

TEST(Spawn, NonExecutableMatchReportsPermissionDenied) {
    ScratchDir dir;
    write_script(dir.path() / "proc-test-tool", "echo no", fs::perms::owner_read | fs::perms::owner_write);
    proc::Command command;
    command.program = "proc-test-tool";
    command.environment.set("PATH", dir.path().native());
    auto child = proc::spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "Permission denied");
    EXPECT_EQ(child.error().kind, "EACCES");

    // A directory of that name does not count as a match.
    fs::remove(dir.path() / "proc-test-tool");
    fs::create_directory(dir.path() / "proc-test-tool");
    ScratchDir other;
    write_script(other.path() / "proc-test-tool", "echo second", fs::perms::owner_all);
    command.environment.set("PATH", dir.path().native() + ":" + other.path().native());
    EXPECT_EQ(captured_stdout(command), "second\n");
}

TEST(Spawn, StartFailuresCarryTheSystemText) {
    const std::size_t fds_before = open_descriptor_count();
    proc::Command command;
    command.program = "/nonexistent/program";
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::pipe;
    command.stdin_mode = Stdio::pipe;
    auto child = proc::spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory");
    EXPECT_EQ(child.error().kind, "ENOENT");

    proc::Command bad_dir = sh("pwd");
    bad_dir.working_directory = "/nonexistent/directory";
    child = proc::spawn(bad_dir);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, "ENOENT");

    // A file that may run but is no program fails in the child's exec.
    ScratchDir dir;
    const fs::path garbage = dir.path() / "garbage";
    std::ofstream(garbage) << "\x7f\x01not a program\n";
    fs::permissions(garbage, fs::perms::owner_all);
    proc::Command not_a_program;
    not_a_program.program = garbage.native();
    child = proc::spawn(not_a_program);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, "ENOEXEC");
    // The pipes made for a child that never started are closed again.
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(Spawn, WorkingDirectory) {
    ScratchDir dir;
    proc::Command command = sh("pwd -P");
    command.working_directory = dir.path();
    EXPECT_EQ(captured_stdout(command), fs::canonical(dir.path()).native() + "\n");
}

TEST(Spawn, StandardInputIsTheNullDeviceUnlessAPipeIsAsked) {
    // cat would wait for our terminal or test runner if it inherited stdin.
    proc::Command command = sh("cat; readlink /proc/self/fd/0");
    EXPECT_EQ(captured_stdout(command), "/dev/null\n");

    proc::Command piped = sh("cat");
    piped.stdin_mode = Stdio::pipe;
    piped.stdout_mode = Stdio::pipe;
    auto child = proc::spawn(piped);
    ASSERT_TRUE(child) << child.error().message;
    const std::string message = "over the pipe\n";
    ASSERT_EQ(::write(child->stdin_fd(), message.data(), message.size()),
              static_cast<ssize_t>(message.size()));
    child->close_stdin();
    EXPECT_EQ(read_all(child->take_stdout()), message);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(Spawn, NullDeviceAndInheritedStreams) {
    proc::Command command = sh("exec 3>&1; readlink /proc/self/fd/3 >&2; echo out; echo err >&2");
    command.stdout_mode = Stdio::null_device;
    auto out = proc::run_captured(command);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "");
    EXPECT_EQ(out->stderr_bytes, "/dev/null\nerr\n");

    // An inherited stream is our own: point our stdout at a file and see the
    // child write there.
    ScratchDir dir;
    const fs::path file = dir.path() / "inherited";
    const int saved = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    proc::Command inherit = sh("echo inherited");
    inherit.stdout_mode = Stdio::inherit;
    auto run = proc::run_captured(inherit);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->stdout_bytes, "");
    EXPECT_EQ(read_file(file), "inherited\n");
}

TEST(Spawn, NoDescriptorOfOursLeaksIntoTheChild) {
    // A descriptor some library opened without O_CLOEXEC, and one sitting
    // high up; neither may reach the child (a leaked one would show up as a
    // descriptor on /dev/null).
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const int high = ::fcntl(leaky, F_DUPFD, 200);
    ASSERT_GE(high, 0);

    proc::Command command;
    command.program = "/bin/ls";
    command.args = {"-l", "/proc/self/fd"};
    command.stdin_mode = Stdio::pipe;
    auto out = proc::run_captured(command);
    ::close(leaky);
    ::close(high);
    ASSERT_TRUE(out) << out.error().message;

    // "lr-x------ 1 root root 64 ... 3 -> /proc/1234/fd": descriptor and target.
    std::set<int> fds;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        const std::string target = line.substr(arrow + 4);
        fds.insert(fd);
        if (fd <= 2) {
            EXPECT_TRUE(target.starts_with("pipe:")) << line;
        } else {
            // ls's own handle on the directory it lists is the only other one.
            EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd")) << line;
        }
    }
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << out->stdout_bytes;
    EXPECT_LE(fds.size(), 4u) << out->stdout_bytes;
    EXPECT_FALSE(fds.contains(high)) << out->stdout_bytes;
}

// The descriptors a child of ours holds, each with what it names, as ls
// lists them: "lr-x------ 1 root root 64 ... 3 -> /proc/1234/fd".
std::map<int, std::string> child_descriptors() {
    proc::Command command;
    command.program = "/bin/ls";
    command.args = {"-l", "/proc/self/fd"};
    command.stdin_mode = Stdio::pipe;
    auto out = proc::run_captured(command);
    EXPECT_TRUE(out) << out.error().message;
    std::map<int, std::string> fds;
    std::istringstream lines(out ? out->stdout_bytes : std::string());
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
    }
    return fds;
}

// The descriptor limit as it was, put back when the case ends.
class SavedDescriptorLimit {
public:
    SavedDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    rlim_t soft() const { return m_saved.rlim_cur; }

private:
    rlimit m_saved{};
};

// Where close_range is refused (a seccomp profile, a kernel before 5.9) the
// child closes what it has open, however high the limit, which container
// runtimes set to a million or more, and also a descriptor above the limit
// that was opened while the limit was higher.
TEST(Spawn, WithoutCloseRangeTheChildStillClosesEveryDescriptorOfOurs) {
    SavedDescriptorLimit saved;
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    raised.rlim_max = std::max<rlim_t>(raised.rlim_max, rlim_t{1} << 20);
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Without the right to raise the hard limit: as far as it goes.
        ::getrlimit(RLIMIT_NOFILE, &raised);
        raised.rlim_cur = raised.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    ASSERT_GE(raised.rlim_cur, 1024u);
    const int top = static_cast<int>(std::min<rlim_t>(raised.rlim_cur, 1 << 30)) - 1;

    struct Case {
        const char* name;
        int first;  // the descriptors of ours the child must not keep
        int count;
        bool lower_limit;  // back below them once they are open
    };
    const Case cases[] = {
        {"at the top of a raised limit", top, 1, false},
        {"above a limit lowered after it was opened", top / 2, 1, true},
        {"more than one read of the listing holds", 3, 600, false},
    };
    proc::ScopedCloseRangeRefusal refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int leaky = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leaky, 0);
        std::vector<int> ours;
        for (int i = 0; i < c.count; ++i) {
            ours.push_back(::fcntl(leaky, F_DUPFD, c.first + i));
            ASSERT_GE(ours.back(), c.first);
        }
        if (c.lower_limit) {
            rlimit lowered = raised;
            lowered.rlim_cur = std::min<rlim_t>(saved.soft(), static_cast<rlim_t>(c.first) / 2);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        }
        const auto fds = child_descriptors();
        ::setrlimit(RLIMIT_NOFILE, &raised);
        ::close(leaky);
        for (const int fd : ours) ::close(fd);
        EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
        std::size_t others = 0;
        for (const auto& [fd, target] : fds) {
            // ls's own handle on the directory it lists is the only other one.
            if (fd > 2 && !(target.starts_with("/proc/") && target.ends_with("/fd"))) ++others;
        }
        EXPECT_EQ(others, 0u) << fds.size() << " descriptors, the highest " << fds.rbegin()->first << " -> "
                              << fds.rbegin()->second;
    }
}

TEST(Spawn, ParentKeepsNoDescriptorsAfterARun) {
    const std::size_t before = open_descriptor_count();
    for (int i = 0; i < 3; ++i) {
        proc::Command command = sh("echo out; echo err >&2");
        command.stdin_mode = Stdio::pipe;
        ASSERT_TRUE(proc::run_captured(command));
        command.stdout_mode = Stdio::null_device;
        command.stderr_mode = Stdio::pipe;
        auto child = proc::spawn(command);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait());
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    const auto old_hup = ::signal(SIGHUP, SIG_IGN);

    proc::Command command;
    command.program = "/bin/grep";
    command.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    auto out = proc::run_captured(command);

    ::signal(SIGHUP, old_hup);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(out) << out.error().message;
    // Bit n-1 stands for signal n. Only the standard signals are ours to
    // judge: glibc's posix_spawn leaves its two internal real-time signals
    // (32, 33) ignored, which glibc in the new program handles itself.
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
    ASSERT_EQ(std::sscanf(out->stdout_bytes.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << out->stdout_bytes;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7FFFFFFFu, 0u) << out->stdout_bytes;
}

TEST(Spawn, WaitsAndTheirRememberedStatus) {
    auto child = proc::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child) << child.error().message;
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, std::nullopt);
    auto waited = child->wait_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, std::nullopt);
    EXPECT_EQ(child->status(), std::nullopt);

    ASSERT_TRUE(child->kill(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
    // Later waits answer the same; a kill after the reap signals nobody.
    EXPECT_EQ(child->try_wait().value(), status.value());
    EXPECT_EQ(child->wait_for(std::chrono::seconds(1)).value(), status.value());
    EXPECT_TRUE(child->kill(SIGKILL));
    EXPECT_EQ(child->status(), status.value());

    // wait_for answers as soon as the child ends, well before a long limit.
    auto quick = proc::spawn(sh("exit 4"));
    ASSERT_TRUE(quick);
    auto ended = quick->wait_for(std::chrono::hours(1));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code(), 4);
}

TEST(Spawn, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = proc::spawn(sh("exec sleep 30"));
        ASSERT_TRUE(child) << child.error().message;
        pid = child->pid();
        proc::Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Reaped: no zombie is left for us to collect, and the pid is free.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Orphans of the test's children come to us, so a test can see how a
// grandchild ended.
class SubreaperTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
};

TEST_F(SubreaperTest, SignalGroupReachesGrandchildren) {
    proc::Command command = sh("sleep 30 & echo $!; wait");
    command.new_process_group = true;
    command.stdout_mode = Stdio::pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_TRUE(child->has_own_group());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());

    // Read the grandchild's pid line.
    proc::UniqueFd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), child->pid());

    auto present = child->signal_group(0);
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    ASSERT_TRUE(child->signal_group(SIGTERM));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
    const int grandchild_status = reap(grandchild);
    EXPECT_TRUE(WIFSIGNALED(grandchild_status) && WTERMSIG(grandchild_status) == SIGTERM);

    // With every member gone, the group is gone.
    auto gone = child->signal_group(0);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(SubreaperTest, DroppingAGroupLeaderKillsItsGroup) {
    ScratchDir dir;
    const fs::path pid_file = dir.path() / "grandchild";
    pid_t grandchild = -1;
    {
        proc::Command command = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file.native()});
        command.new_process_group = true;
        auto child = proc::spawn(command);
        ASSERT_TRUE(child) << child.error().message;
        // The shell writes the file after starting the grandchild.
        while (read_file(pid_file).find('\n') == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        grandchild = std::stoi(read_file(pid_file));
    }
    const int status = reap(grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Spawn, ChildrenShareOurGroupUnlessAsked) {
    auto child = proc::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->has_own_group());
    EXPECT_EQ(::getpgid(child->pid()), ::getpgid(0));
    auto group = child->signal_group(SIGKILL);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().kind, "EINVAL");
}

}  // namespace
