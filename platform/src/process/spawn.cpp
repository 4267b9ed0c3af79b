// Starting children, and the Child handle that waits for, signals and
// finally reaps them.
//
// Every child is started by one long-lived thread of ours, with clone() in
// the way posix_spawn starts one (the child shares our memory on a stack of
// its own until it calls exec, and we wait for that), because the child has
// one more step to take that posix_spawn cannot: asking the kernel to kill
// it when we end. That signal belongs to the thread that started the child,
// hence the one thread that ends only with the process.
//
// Descriptors: every descriptor we open is close-on-exec from birth (pipe2
// and open with O_CLOEXEC), the child's 0/1/2 are placed before the exec,
// and the child closes everything from 3 up (close_range, or each one that
// /proc/self/fd lists where that is refused), so a descriptor that some
// library opened without O_CLOEXEC cannot leak into it either.
//
// Signals: the child starts with an empty signal mask and every signal at its
// default action. Our process may block or ignore signals for its own reasons
// (SIGPIPE, signals a worker thread waits for); a child that inherited that
// would ignore the SIGTERM meant to stop it or misbehave in a pipeline.
//
// Reaping: a child is reaped only once a wait that leaves it unreaped has
// seen it end, and its record goes in the same step, so ending every child
// never signals a pid that has gone to another process meanwhile. A child is
// recorded once its clone has returned, under a lock that is never held
// across the clone: a child stuck before its exec holds up the thread that
// starts children, and no wait for another child nor the ending of them all.
#include "os_error.hpp"
#include "spawn_detail.hpp"

#include <platform/process_fault.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {

namespace detail {

struct ChildFactory {
    static Child make(pid_t pid, bool own_group, UniqueFd pidfd, UniqueFd in, UniqueFd out,
                      UniqueFd err) {
        Child child;
        child.m_pid = pid;
        child.m_own_group = own_group;
        child.m_pidfd = std::move(pidfd);
        child.m_stdin = std::move(in);
        child.m_stdout = std::move(out);
        child.m_stderr = std::move(err);
        return child;
    }
};

namespace {

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

bool is_executable_file(const std::string& path, bool& exists) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    exists = true;
    return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file to run. A bare name is looked up on the child's PATH, never ours:
// a child given another PATH must find what that PATH names. Empty and
// relative entries are skipped, since they would resolve against whatever
// the working directory happens to be. As with execvp, a name that exists
// somewhere but cannot be run reports EACCES rather than ENOENT.
Result<std::string> resolve_program(const Command& command) {
    const std::string& program = command.program;
    if (program.empty()) {
        return fail_os(ENOENT);
    }
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const std::optional<std::string_view> path = command.environment.get("PATH");
    bool found_unusable = false;
    if (path) {
        std::size_t pos = 0;
        while (pos <= path->size()) {
            std::size_t end = path->find(':', pos);
            if (end == std::string_view::npos) end = path->size();
            const std::string_view dir = path->substr(pos, end - pos);
            pos = end + 1;
            if (dir.empty() || dir.front() != '/') {
                continue;
            }
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += program;
            bool exists = false;
            if (is_executable_file(candidate, exists)) {
                return candidate;
            }
            found_unusable = found_unusable || exists;
        }
    }
    return fail_os(found_unusable ? EACCES : ENOENT);
}

// Keeps a descriptor of ours off 0, 1 and 2: a parent started with a closed
// standard stream would otherwise hand out such a number, and the file action
// that places it could then be a dup2 onto itself.
Result<UniqueFd> above_standard(UniqueFd fd) {
    if (fd.get() > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return fail_os(errno);
    }
    return UniqueFd(moved);
}

struct StreamEnds {
    UniqueFd parent;  // our end of a pipe
    UniqueFd child;   // what becomes the child's stream; empty to inherit
};

Result<StreamEnds> open_stream(Stdio mode, bool child_reads) {
    StreamEnds ends;
    if (mode == Stdio::inherit) {
        return ends;
    }
    if (mode == Stdio::null_device) {
        const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) {
            return fail_os(errno);
        }
        auto lifted = above_standard(UniqueFd(fd));
        if (!lifted) return std::unexpected(lifted.error());
        ends.child = std::move(*lifted);
        return ends;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail_os(errno);
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto read_lifted = above_standard(std::move(read_end));
    if (!read_lifted) return std::unexpected(read_lifted.error());
    auto write_lifted = above_standard(std::move(write_end));
    if (!write_lifted) return std::unexpected(write_lifted.error());
    ends.child = child_reads ? std::move(*read_lifted) : std::move(*write_lifted);
    ends.parent = child_reads ? std::move(*write_lifted) : std::move(*read_lifted);
    return ends;
}

// What the child does between clone() and execve(), all decided by the
// parent beforehand, so that the child makes nothing but system calls.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int streams[3] = {-1, -1, -1};  // placed on 0, 1 and 2; -1 leaves ours
    const char* working_directory = nullptr;
    bool new_group = false;
    bool ends_with_parent = true;
    pid_t parent = 0;
    long max_fd = 1024;  // where closing stops without close_range and /proc
    bool close_range_refused = false;
    int hold_reached = -1;  // the test seam's, when it holds children
    int hold_release = -1;
    int error = 0;  // what failed in the child before the exec
};

// What the test seams of process_fault.hpp ask for.
struct Faults {
    std::atomic<bool> stack_map{false};
    std::atomic<bool> close_range{false};
    std::atomic<int> hold_reached{-1};
    std::atomic<int> hold_release{-1};
};

Faults& faults() {
    static Faults* const all = new Faults();
    return *all;
}

// The child's: closes every descriptor from 3 up. Where close_range is
// refused (a seccomp profile, a kernel before 5.9) only those that are open
// are closed, as /proc/self/fd lists them, read with getdents64 into a
// buffer on the child's stack: closing every number up to the limit costs a
// system call per number, and container runtimes set limits of a million and
// more. Nor does the limit of now bound the numbers in use: it may have been
// lowered after a descriptor above it was opened. Only without /proc is every
// number below the limit closed. Raw system calls only, as in run_child.
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline void close_from_three(
    const ChildPlan* plan) {
#ifdef SYS_close_range
    if (!plan->close_range_refused && ::syscall(SYS_close_range, 3L, ~0UL, 0L) == 0) return;
#endif
    const long flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    long dir = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/proc/self/fd", flags);
    if (dir < 0 && errno == EMFILE) {
        // Every descriptor in use: the lowest one above 2 makes room.
        for (long fd = 3; fd < plan->max_fd; ++fd) {
            if (::syscall(SYS_close, fd) == 0) break;
        }
        dir = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/proc/self/fd", flags);
    }
    if (dir >= 0) {
        // Records of the kernel's struct linux_dirent64: the record's length
        // at offset 16, the name from offset 19.
        alignas(8) char entries[4096];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, dir, entries, static_cast<long>(sizeof entries));
            if (got < 0) break;
            if (got == 0) {
                ::syscall(SYS_close, dir);
                return;
            }
            bool closed = false;
            for (long at = 0; at < got;) {
                unsigned short length = 0;
                __builtin_memcpy(&length, entries + at + 16, sizeof length);
                const char* name = entries + at + 19;
                at += length;
                // "." and ".." are no descriptors.
                long fd = *name >= '0' && *name <= '9' ? 0 : -1;
                for (; fd >= 0 && *name != '\0'; ++name) {
                    fd = *name >= '0' && *name <= '9' && fd < (1L << 31) ? fd * 10 + (*name - '0') : -1;
                }
                if (fd < 3 || fd == dir) continue;
                ::syscall(SYS_close, fd);
                closed = true;
            }
            // The listing is read again from its start after each closing
            // round, so that no entry is missed whatever the closes did to
            // its order; a round that closed nothing ends it.
            if (closed && ::syscall(SYS_lseek, dir, 0L, static_cast<long>(SEEK_SET)) != 0) break;
        }
        ::syscall(SYS_close, dir);
    }
    for (long fd = 3; fd < plan->max_fd; ++fd) ::syscall(SYS_close, fd);
}

// The child's side, on a stack of its own while it shares our memory (as
// posix_spawn's child does), so it must not touch the sanitizers' state or
// anything of the thread it borrows: raw system calls only.
__attribute__((noinline, no_sanitize("address", "undefined"))) int run_child(void* argument) {
    auto* plan = static_cast<ChildPlan*>(argument);
    // Every disposition back to its default: all zero is SIG_DFL, no flags
    // and an empty mask in the kernel's record on every architecture. Signals
    // stay blocked, as on the thread that started us, until the exec.
    const unsigned long no_action[8] = {};
    for (long signal_number = 1; signal_number <= 64; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, signal_number, no_action, nullptr, 8L);
    }
    if (plan->hold_reached >= 0) {
        const long self = ::syscall(SYS_getpid);
        const pid_t reported = static_cast<pid_t>(self);
        ::syscall(SYS_write, static_cast<long>(plan->hold_reached), &reported, static_cast<long>(sizeof reported));
        char byte = 0;
        while (::syscall(SYS_read, static_cast<long>(plan->hold_release), &byte, 1L) < 0 && errno == EINTR) {
        }
    }
    if (plan->new_group && ::syscall(SYS_setpgid, 0L, 0L) != 0) goto failed;
    for (long target = 0; target < 3; ++target) {
        if (plan->streams[target] >= 0 && ::syscall(SYS_dup3, static_cast<long>(plan->streams[target]), target, 0L) < 0)
            goto failed;
    }
    if (plan->working_directory && ::syscall(SYS_chdir, plan->working_directory) != 0) goto failed;
    close_from_three(plan);
    if (plan->ends_with_parent) {
        if (::syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L) != 0)
            goto failed;
        // A parent that ended before the line above never sends the signal:
        // we belong to someone else by now, and end here.
        if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit, 127L);
    }
    {
        const unsigned long empty_mask = 0;
        ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &empty_mask, nullptr, 8L);
    }
    ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
failed:
    plan->error = errno;
    ::syscall(SYS_exit, 127L);
    return 127;
}

// The children that end with us and have not been reaped yet (pid, and
// whether it leads a group of its own), and whether starting more is still
// allowed. Never destroyed: a thread may still end them while the process
// exits.
struct Children {
    std::mutex mutex;
    std::map<pid_t, bool> running;
    bool closed = false;
};

Children& children() {
    static Children* const all = new Children();
    return *all;
}

// One spawn asked of the spawning thread.
struct SpawnRequest {
    ChildPlan plan;
    bool answered = false;
    pid_t pid = -1;
    int error = 0;
};

// Every child is started by one thread of ours that never ends, with every
// signal blocked. Linux's parent-death signal belongs to the thread that
// started the child, not to the process, so a child started by a pool thread
// that later ends would die with it; this thread ends only with the process.
class Spawner {
public:
    // Answers the pid, or an errno value.
    std::pair<pid_t, int> run(ChildPlan plan) {
        SpawnRequest request{plan};
        std::unique_lock lock(m_mutex);
        if (!m_started) {
            if (int error = start(); error != 0) return {-1, error};
        }
        m_queue.push_back(&request);
        m_wake.notify_all();
        m_answered.wait(lock, [&] { return request.answered; });
        return {request.pid, request.error};
    }

    // After a fork only the forking thread is left: the copy of our thread
    // is gone, and so is every request but the child's own.
    void forget_after_fork() {
        m_started = false;
        m_queue.clear();
    }
    std::mutex& mutex() { return m_mutex; }

private:
    int start() {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        // Blocked from its first instruction on: a signal that reached the
        // child between clone and exec would run our handler in its shared
        // memory.
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        const int rc = ::pthread_create(&thread, nullptr, &Spawner::body, this);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (rc != 0) return rc;
        ::pthread_setname_np(thread, "child-spawner");
        ::pthread_detach(thread);
        m_started = true;
        return 0;
    }

    static void* body(void* self) {
        static_cast<Spawner*>(self)->serve();
        return nullptr;
    }

    [[noreturn]] void serve() {
        // The child's stack, used by one child at a time: its parent thread
        // (this one) waits until it has called exec or ended. Mapped at the
        // first spawn that finds it missing, so that a mapping refused once
        // (a full address space) is tried again with the next spawn.
        constexpr std::size_t stack_size = 256 * 1024;
        void* stack = nullptr;
        for (;;) {
            SpawnRequest* request = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                request = m_queue.front();
                m_queue.pop_front();
            }
            if (!stack) {
                void* mapped = faults().stack_map.load()
                                   ? MAP_FAILED
                                   : ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
                if (mapped != MAP_FAILED) stack = mapped;
            }
            if (!stack) {
                request->error = ENOMEM;
            } else {
                spawn_one(*request, static_cast<char*>(stack) + stack_size);
            }
            std::lock_guard lock(m_mutex);
            request->answered = true;
            m_answered.notify_all();
        }
    }

    static void spawn_one(SpawnRequest& request, char* stack_top) {
        Children& all = children();
        const bool recorded = request.plan.ends_with_parent;
        if (recorded) {
            std::lock_guard lock(all.mutex);
            if (all.closed) {
                request.error = ECANCELED;
                return;
            }
        }
        request.plan.parent = ::getpid();
        // Not under the children's lock: the clone returns only once the
        // child has called exec or ended, and a child may stay in chdir or
        // execve without end (a network file system that stopped answering),
        // while every wait for another child, and ending them all at the
        // quit's deadline, takes that lock.
        const pid_t pid = ::clone(&run_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &request.plan);
        if (pid < 0) {
            request.error = errno;
            return;
        }
        if (request.plan.error != 0) {
            reap(pid);
            request.error = request.plan.error;
            return;
        }
        if (recorded) {
            std::unique_lock lock(all.mutex);
            if (all.closed) {
                // Every child was ended while this one started: it ends
                // too, as it would have had it been recorded in time.
                lock.unlock();
                if (request.plan.new_group) ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                reap(pid);
                request.error = ECANCELED;
                return;
            }
            all.running.emplace(pid, request.plan.new_group);
        }
        request.pid = pid;
    }

    static void reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_answered;
    std::deque<SpawnRequest*> m_queue;
    bool m_started = false;
};

Spawner& spawner() {
    static Spawner* const instance = [] {
        auto* made = new Spawner();
        ::pthread_atfork(
            [] {
                spawner().mutex().lock();
                children().mutex.lock();
            },
            [] {
                children().mutex.unlock();
                spawner().mutex().unlock();
            },
            [] {
                children().running.clear();
                children().mutex.unlock();
                spawner().forget_after_fork();
                spawner().mutex().unlock();
            });
        return made;
    }();
    return *instance;
}

}  // namespace

Result<Child> spawn_with(const Command& command, Stdio in, Stdio out, Stdio err) {
    if (has_nul(command.program) || !command.environment.valid() ||
        (command.working_directory && has_nul(command.working_directory->native()))) {
        return fail("The program, an argument or the environment holds a NUL byte or an invalid name.",
                    "EINVAL");
    }
    for (const std::string& arg : command.args) {
        if (has_nul(arg)) {
            return fail("The program, an argument or the environment holds a NUL byte or an invalid name.",
                        "EINVAL");
        }
    }

    auto path = resolve_program(command);
    if (!path) return std::unexpected(path.error());

    auto stdin_ends = open_stream(in, true);
    if (!stdin_ends) return std::unexpected(stdin_ends.error());
    auto stdout_ends = open_stream(out, false);
    if (!stdout_ends) return std::unexpected(stdout_ends.error());
    auto stderr_ends = open_stream(err, false);
    if (!stderr_ends) return std::unexpected(stderr_ends.error());

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.environment.entries().size() + 1);
    for (const std::string& entry : command.environment.entries()) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    ChildPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    const StreamEnds* streams[3] = {&*stdin_ends, &*stdout_ends, &*stderr_ends};
    for (int target = 0; target < 3; ++target) {
        plan.streams[target] = streams[target]->child.valid() ? streams[target]->child.get() : -1;
    }
    if (command.working_directory) plan.working_directory = command.working_directory->c_str();
    plan.new_group = command.new_process_group;
    plan.ends_with_parent = command.ends_with_parent;
    if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) plan.max_fd = open_max;
    plan.close_range_refused = detail::faults().close_range.load();
    plan.hold_reached = detail::faults().hold_reached.load();
    plan.hold_release = detail::faults().hold_release.load();
    const auto [pid, error] = spawner().run(plan);
    if (pid < 0) return fail_os(error);

    // A pidfd lets wait_for() sleep until the child ends instead of polling.
    // The pid cannot have been reused yet: nobody has waited for it.
    // (Through syscall(): glibc 2.36 declares pidfd_open without C linkage.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ChildFactory::make(pid, command.new_process_group, std::move(pidfd),
                              std::move(stdin_ends->parent), std::move(stdout_ends->parent),
                              std::move(stderr_ends->parent));
}

}  // namespace detail

namespace {

// Whether the child has ended, waiting for it when `block`, without reaping
// it; or an errno value.
Result<bool> has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return detail::fail_os(errno);
    }
}

// Reaps a child that has ended, and forgets it in the same step.
Result<ExitStatus> reap_ended(pid_t pid) {
    detail::Children& all = detail::children();
    std::lock_guard lock(all.mutex);
    int status = 0;
    pid_t rc = -1;
    do {
        rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    const int error = errno;
    all.running.erase(pid);
    if (rc != pid) return detail::fail_os(rc < 0 ? error : ECHILD);
    return ExitStatus::from_wait_status(status);
}

}  // namespace

std::size_t end_child_processes() noexcept {
    detail::Children& all = detail::children();
    std::lock_guard lock(all.mutex);
    all.closed = true;
    std::size_t signalled = 0;
    for (const auto& [pid, own_group] : all.running) {
        const bool reached = own_group && ::kill(-pid, SIGKILL) == 0;
        // The child itself too, in case it left its group.
        if (::kill(pid, SIGKILL) == 0 || reached) ++signalled;
    }
    return signalled;
}

ScopedStackMapFault::ScopedStackMapFault() : m_previous(detail::faults().stack_map.exchange(true)) {}
ScopedStackMapFault::~ScopedStackMapFault() { detail::faults().stack_map.store(m_previous); }

ScopedCloseRangeRefusal::ScopedCloseRangeRefusal() : m_previous(detail::faults().close_range.exchange(true)) {}
ScopedCloseRangeRefusal::~ScopedCloseRangeRefusal() { detail::faults().close_range.store(m_previous); }

ScopedChildHold::ScopedChildHold(int reached, int release)
    : m_previous_reached(detail::faults().hold_reached.exchange(reached)),
      m_previous_release(detail::faults().hold_release.exchange(release)) {}
ScopedChildHold::~ScopedChildHold() {
    detail::faults().hold_reached.store(m_previous_reached);
    detail::faults().hold_release.store(m_previous_release);
}

Result<Child> spawn(const Command& command) {
    return detail::spawn_with(command, command.stdin_mode.value_or(Stdio::null_device),
                              command.stdout_mode.value_or(Stdio::inherit),
                              command.stderr_mode.value_or(Stdio::inherit));
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_own_group(other.m_own_group),
      m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        destroy();
        m_pid = std::exchange(other.m_pid, -1);
        m_own_group = other.m_own_group;
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    destroy();
}

void Child::destroy() noexcept {
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    if (m_pid > 0 && !m_status) {
        if (m_own_group) ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        // Errors leave nothing to do: a child we can no longer wait for is
        // not ours any more.
        if (auto ended = has_ended(m_pid, true); ended && *ended) (void)reap_ended(m_pid);
    }
    m_pidfd.reset();
    m_pid = -1;
    m_status.reset();
}

Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return detail::fail_os(ECHILD);
    auto ended = has_ended(m_pid, true);
    if (!ended) return std::unexpected(ended.error());
    auto status = reap_ended(m_pid);
    if (!status) return std::unexpected(status.error());
    m_status = *status;
    return *m_status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return detail::fail_os(ECHILD);
    auto ended = has_ended(m_pid, false);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::optional<ExitStatus>{};
    auto status = reap_ended(m_pid);
    if (!status) return std::unexpected(status.error());
    m_status = *status;
    return m_status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto done = try_wait();
        if (!done || *done) return done;
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) {
            return std::optional<ExitStatus>{};
        }
        if (m_pidfd) {
            // The pidfd turns readable when the child ends.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            timespec ts{static_cast<time_t>(ns.count() / 1'000'000'000),
                        static_cast<long>(ns.count() % 1'000'000'000)};
            pollfd pfd{m_pidfd.get(), POLLIN, 0};
            if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) {
                return detail::fail_os(errno);
            }
        } else {
            // No pidfd (an old kernel or a sandbox that forbids it): poll.
            std::this_thread::sleep_for(std::min<clock::duration>(pause, left));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
}

Result<> Child::kill(int signal) {
    if (m_status) return {};
    if (m_pid <= 0) return detail::fail_os(ESRCH);
    if (::kill(m_pid, signal) != 0) {
        return detail::fail_os(errno);
    }
    return {};
}

Result<bool> Child::signal_group(int signal) {
    if (!m_own_group || m_pid <= 0) {
        return fail("The child has no process group of its own.", "EINVAL");
    }
    // Once the leader is reaped, the group id is free for the system to give
    // to another process as soon as the last member leaves; whether that has
    // happened cannot be asked without a race.
    if (m_status) {
        return false;
    }
    if (::kill(-m_pid, signal) == 0) {
        return true;
    }
    if (errno == ESRCH) {
        return false;
    }
    return detail::fail_os(errno);
}

}  // namespace platform::process
