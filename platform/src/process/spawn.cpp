// Starting children with posix_spawn, and the Child handle that waits for,
// signals and finally reaps them.
//
// Descriptors: every descriptor we open is close-on-exec from birth (pipe2
// and open with O_CLOEXEC), the child's 0/1/2 are placed by file actions, and
// the child closes everything from 3 up before exec, so a descriptor that
// some library opened without O_CLOEXEC cannot leak into it either.
//
// Signals: the child starts with an empty signal mask and every signal at its
// default action. Our process may block or ignore signals for its own reasons
// (SIGPIPE, signals a worker thread waits for); a child that inherited that
// would ignore the SIGTERM meant to stop it or misbehave in a pipeline.
#include "os_error.hpp"
#include "spawn_detail.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {

namespace {
void remember_group(pid_t pid);
void forget_group(pid_t pid) noexcept;
}  // namespace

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

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        m_attr_ok = ::posix_spawnattr_init(&m_attr) == 0;
        m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_actions_ok) ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attr_ok) ::posix_spawnattr_destroy(&m_attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return m_attr_ok && m_actions_ok; }
    posix_spawnattr_t* attr() { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attr_ok = false;
    bool m_actions_ok = false;
};

// Returns 0 or an errno value, as the posix_spawn functions do.
int prepare(SpawnSetup& setup, const Command& command, const StreamEnds* streams[3]) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(setup.attr(), &empty); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all); rc != 0) return rc;
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int rc = ::posix_spawnattr_setpgroup(setup.attr(), 0); rc != 0) return rc;
    }
    if (int rc = ::posix_spawnattr_setflags(setup.attr(), flags); rc != 0) return rc;

    for (int target = 0; target < 3; ++target) {
        const UniqueFd& source = streams[target]->child;
        if (source.valid()) {
            if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), source.get(), target);
                rc != 0) {
                return rc;
            }
        }
    }
    if (command.working_directory) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(),
                                                            command.working_directory->c_str());
            rc != 0) {
            return rc;
        }
    }
    return ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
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

    SpawnSetup setup;
    if (!setup.ok()) {
        return fail_os(ENOMEM);
    }
    const StreamEnds* streams[3] = {&*stdin_ends, &*stdout_ends, &*stderr_ends};
    if (int rc = prepare(setup, command, streams); rc != 0) {
        return fail_os(rc);
    }
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(),
                               envp.data());
        rc != 0) {
        return fail_os(rc);
    }

    // A pidfd lets wait_for() sleep until the child ends instead of polling.
    // The pid cannot have been reused yet: nobody has waited for it.
    // (Through syscall(): glibc 2.36 declares pidfd_open without C linkage.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (command.new_process_group) remember_group(pid);
    return ChildFactory::make(pid, command.new_process_group, std::move(pidfd),
                              std::move(stdin_ends->parent), std::move(stdout_ends->parent),
                              std::move(stderr_ends->parent));
}

}  // namespace detail

namespace {

// The process groups of our children that have not been reaped yet: a last
// resort can end them all when the program must stop without waiting.
std::mutex g_groups_mutex;
std::set<pid_t> g_groups;

void remember_group(pid_t pid) {
    std::lock_guard lock(g_groups_mutex);
    g_groups.insert(pid);
}

void forget_group(pid_t pid) noexcept {
    std::lock_guard lock(g_groups_mutex);
    g_groups.erase(pid);
}

}  // namespace

std::size_t kill_child_process_groups() noexcept {
    std::lock_guard lock(g_groups_mutex);
    std::size_t signalled = 0;
    for (pid_t group : g_groups) {
        if (::kill(-group, SIGKILL) == 0) ++signalled;
    }
    return signalled;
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
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (m_own_group) forget_group(m_pid);
    }
    m_pidfd.reset();
    m_pid = -1;
    m_status.reset();
}

Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return detail::fail_os(ECHILD);
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(m_pid, &status, 0);
        if (rc == m_pid) {
            m_status = ExitStatus::from_wait_status(status);
            if (m_own_group) forget_group(m_pid);
            return *m_status;
        }
        if (rc < 0 && errno != EINTR) {
            return detail::fail_os(errno);
        }
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return detail::fail_os(ECHILD);
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
        if (rc == m_pid) {
            m_status = ExitStatus::from_wait_status(status);
            if (m_own_group) forget_group(m_pid);
            return m_status;
        }
        if (rc == 0) {
            return std::optional<ExitStatus>{};
        }
        if (errno != EINTR) {
            return detail::fail_os(errno);
        }
    }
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
