// A process that starts children the way the program does, for the tests of
// how long those children live. It reports on standard output, one line per
// fact, and is told what to do by its first argument:
//
//   thread-ends      starts `sleep` from a thread that then ends, waits
//                    until the kernel has removed that thread, stops the
//                    child with SIGTERM and reports "signal <n>" with the
//                    signal the child died of (a child tied to the thread
//                    would already have died of SIGKILL);
//   keep [outlive]   starts `sleep` from a thread that then ends (as a child
//                    that outlives us with "outlive"), reports "pid <n>" and
//                    waits to be killed;
//   end-all          starts a child whose group holds a grandchild, a plain
//                    child, a child that outlives us and one that has ended
//                    and been reaped, ends every child it started, and
//                    reports how many were signalled, what the children died
//                    of, the grandchild's pid, what a later start answers,
//                    and how the outliving one fares;
//   held-spawn [release]
//                    starts a plain child, then, on a thread of its own, a
//                    child that the test seam holds between its clone and
//                    its exec until a byte or the end of our standard input
//                    releases it, and reports "held <pid>"; meanwhile kills
//                    and reaps the plain child ("reaped <signal>") and ends
//                    every child ("signalled <n>"). Then leaves at once
//                    with status 3, as the quit's deadline does; or, with
//                    "release", reports what the held start answered once
//                    the test has released it;
//   stack-fault      starts a child while the children's stack cannot be
//                    mapped and once more after that, and reports what each
//                    start answered.
#include <platform/process.hpp>
#include <platform/process_fault.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace proc = platform::process;

void report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

proc::Command sleeper() {
    proc::Command command;
    command.program = "/bin/sleep";
    command.args = {"300"};
    return command;
}

// Spawned on a thread that has ended by the time this returns, and that the
// kernel has removed: the moment a child tied to its spawning thread dies.
proc::Child spawn_from_ended_thread(proc::Command command) {
    std::optional<proc::Child> child;
    pid_t tid = 0;
    std::thread spawner([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        auto spawned = proc::spawn(command);
        if (!spawned) {
            report("spawn failed: " + spawned.error().message);
            std::_Exit(2);
        }
        child.emplace(std::move(*spawned));
    });
    spawner.join();
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
    while (std::filesystem::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::move(*child);
}

// What ended the child; one still running after a minute is killed and
// reported as such.
std::string died_of(proc::Child& child) {
    auto status = child.wait_for(std::chrono::minutes(1));
    if (!status) return "wait failed: " + status.error().message;
    if (!*status) {
        (void)child.kill(SIGKILL);
        return "still running";
    }
    const proc::ExitStatus ended = **status;
    return ended.signal() ? std::to_string(*ended.signal()) : "exit " + std::to_string(ended.code().value_or(-1));
}

int thread_ends() {
    proc::Child child = spawn_from_ended_thread(sleeper());
    (void)child.kill(SIGTERM);
    report("signal " + died_of(child));
    return 0;
}

[[noreturn]] void keep(bool outlive) {
    proc::Command command = sleeper();
    command.ends_with_parent = !outlive;
    // Never destroyed: dropping a Child would kill it.
    auto* child = new proc::Child(spawn_from_ended_thread(command));
    report("pid " + std::to_string(child->pid()));
    for (;;) ::pause();
}

int end_all() {
    proc::Command finished = sleeper();
    finished.program = "/bin/true";
    finished.args.clear();
    finished.new_process_group = true;
    auto done = proc::spawn(finished);
    if (!done || !done->wait()) return 2;

    proc::Command group;
    group.program = "/bin/sh";
    group.args = {"-c", "sleep 300 & echo $!; wait"};
    group.new_process_group = true;
    group.stdout_mode = proc::Stdio::pipe;
    auto leader = proc::spawn(group);
    if (!leader) return 2;
    proc::UniqueFd out = leader->take_stdout();
    std::string grandchild;
    for (char c = 0; ::read(out.get(), &c, 1) == 1 && c != '\n';) grandchild += c;

    auto plain = proc::spawn(sleeper());
    proc::Command outliving_command = sleeper();
    outliving_command.ends_with_parent = false;
    auto outliving = proc::spawn(outliving_command);
    if (!plain || !outliving) return 2;

    report("signalled " + std::to_string(proc::end_child_processes()));
    report("leader " + died_of(*leader));
    report("plain " + died_of(*plain));
    report("grandchild " + grandchild);
    auto later = proc::spawn(sleeper());
    report(later ? "later started" : "later refused " + later.error().kind);
    auto still = outliving->try_wait();
    report(still && !*still ? "outliving running" : "outliving ended");
    (void)outliving->kill(SIGTERM);
    report("outliving " + died_of(*outliving));
    return 0;
}

int held_spawn(bool release) {
    auto plain = proc::spawn(sleeper());
    if (!plain) return 2;
    int reached[2];
    if (::pipe2(reached, O_CLOEXEC) != 0) return 2;
    proc::ScopedChildHold hold(reached[1], 0);
    std::thread starter([] {
        auto held = proc::spawn(sleeper());
        report(held ? "held-start started" : "held-start refused " + held.error().kind);
    });
    pid_t pid = 0;
    if (::read(reached[0], &pid, sizeof pid) != sizeof pid) return 2;
    report("held " + std::to_string(pid));
    (void)plain->kill(SIGKILL);
    report("reaped " + died_of(*plain));
    report("signalled " + std::to_string(proc::end_child_processes()));
    if (!release) {
        // The starter never comes back while the child is held.
        starter.detach();
        std::_Exit(3);
    }
    starter.join();
    return 0;
}

int stack_fault() {
    proc::Command command;
    command.program = "/bin/true";
    {
        proc::ScopedStackMapFault fault;
        auto refused = proc::spawn(command);
        report(refused ? "faulted started" : "faulted refused " + refused.error().kind);
    }
    auto later = proc::spawn(command);
    report(later ? "later " + died_of(*later) : "later refused " + later.error().kind);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "thread-ends") return thread_ends();
    if (role == "keep") keep(argc > 2 && std::string(argv[2]) == "outlive");
    if (role == "end-all") return end_all();
    if (role == "held-spawn") return held_spawn(argc > 2 && std::string(argv[2]) == "release");
    if (role == "stack-fault") return stack_fault();
    report("unknown role");
    return 2;
}
