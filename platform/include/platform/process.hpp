// Child processes: started from an explicit argument vector (never a shell
// string) and an explicitly built environment, with every descriptor of ours
// closed in the child except the three standard streams.
//
// A Child owns the process until it has been waited for. Dropping a Child
// that has not been waited for kills it (its whole process group when it has
// one of its own) and reaps it, so no path leaves a stray child or a zombie.
// And a child dies with this process, however it ends (a crash and SIGKILL
// included), unless it was started to outlive it.
//
// A Child is used from one thread at a time; the pipe ends it hands out may
// go to other threads.
#pragma once

#include <platform/error.hpp>
#include <platform/process_environment.hpp>
#include <platform/process_fd.hpp>
#include <platform/process_output.hpp>
#include <platform/process_status.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::process {

namespace detail {
struct ChildFactory;
}

// Where one of the child's standard streams goes.
enum class Stdio {
    inherit,      // our own stream
    null_device,  // /dev/null
    pipe,         // a pipe whose other end the Child holds
};

struct Command {
    // A path (anything with a "/"), or a bare name looked up on the PATH of
    // `environment`: only absolute PATH entries count; empty and relative
    // ones are skipped, and without a PATH nothing is found. Also the
    // child's argv[0].
    std::string program;
    std::vector<std::string> args;
    Environment environment = Environment::current();
    // Unset streams take the default of the operation: spawn() gives
    // null_device for standard input and inherit for the others; run_captured()
    // gives null_device and pipes.
    std::optional<Stdio> stdin_mode;
    std::optional<Stdio> stdout_mode;
    std::optional<Stdio> stderr_mode;
    // Unset: our own working directory.
    std::optional<std::filesystem::path> working_directory;
    // Make the child the leader of a new process group whose id is its pid,
    // so that signal_group() reaches everything it starts.
    bool new_process_group = false;
    // The kernel kills the child (SIGKILL) when this process ends, however
    // it ends; no thread of ours ending, the one that asked for it included,
    // does. Off only for a child that must finish its work after we are
    // gone (an installer), which end_child_processes() leaves alone too.
    // What the child starts itself is its own business: only its group,
    // ended by us while we still run, reaches that.
    bool ends_with_parent = true;
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return m_pid; }
    bool has_own_group() const noexcept { return m_own_group; }

    // The parent's ends of the pipes asked for; an empty UniqueFd for a
    // stream that is not a pipe or was taken already.
    UniqueFd take_stdin() noexcept { return std::move(m_stdin); }
    UniqueFd take_stdout() noexcept { return std::move(m_stdout); }
    UniqueFd take_stderr() noexcept { return std::move(m_stderr); }
    // The writing end of the stdin pipe, while the Child still holds it.
    int stdin_fd() const noexcept { return m_stdin.get(); }
    // Closes our end of the stdin pipe: the child reads end of file.
    void close_stdin() noexcept { m_stdin.reset(); }

    // Blocks until the child ends. Once known, the status is remembered and
    // every later wait answers it again.
    Result<ExitStatus> wait();
    // Does not block: the status when the child has ended, else nothing.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks for at most `timeout`: the status, or nothing when the child is
    // still running then.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds timeout);
    // The remembered status, if a wait has seen the child end.
    std::optional<ExitStatus> status() const noexcept { return m_status; }

    // Sends `signal` to the child alone. Once the child has been waited for
    // this does nothing: its pid may belong to another process by then.
    Result<> kill(int signal);
    // Sends `signal` to the child's process group (the child must have been
    // started with new_process_group). Answers true when the group received
    // it, false when the group no longer exists. Signal 0 probes. Once the
    // child has been waited for this sends nothing, as kill() then does, and
    // answers false: the group may have emptied and its id gone to another
    // process by then, and nothing here tells which.
    Result<bool> signal_group(int signal);

private:
    friend struct detail::ChildFactory;
    Child() = default;
    void destroy() noexcept;

    pid_t m_pid = -1;
    bool m_own_group = false;
    UniqueFd m_pidfd;  // for waits with a time limit; may be empty
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
};

// Starts the command. A failure to start carries the operating system's
// description of the error number (strerror text, e.g. "No such file or
// directory") as its message and the error's symbolic name ("ENOENT") as its
// kind.
Result<Child> spawn(const Command& command);

// For a process about to exit, which leaves nothing it started behind: sends
// SIGKILL to every child that ends with us and has not been reaped yet (to
// its whole process group when it has one of its own), and from then on
// refuses to start any more such children (kind "ECANCELED"); a start under
// way meanwhile kills and reaps its child and answers the same. Answers how
// many children it reached. A child that has been reaped is never signalled
// again: its pid may belong to someone else by then. It never waits for a
// start, however long a child takes to reach its exec.
std::size_t end_child_processes() noexcept;

struct CaptureLimits {
    // Bytes kept of each of standard output and standard error; the rest is
    // read and dropped so the child never stalls on a full pipe. Unset: all.
    std::optional<std::size_t> max_bytes_per_stream;
    // Unset: wait as long as it takes.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct CapturedOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Kind of the error run_captured() answers when the time limit passed.
inline constexpr std::string_view k_timeout_kind = "timeout";

// Starts the command, reads its piped standard output and standard error
// concurrently until both reach end of file, then waits for it to end. A
// stdin_mode of pipe is closed at once, so the child reads end of file.
// When the time limit passes first, the child (its group, when it has one of
// its own) is killed with SIGKILL and reaped, and the answer is an error of
// kind k_timeout_kind. Start failures are spawn()'s; a failure to read or wait
// carries the strerror text and the symbolic name, and the child is killed and
// reaped before it returns. A non-zero exit is not an error here.
Result<CapturedOutput> run_captured(const Command& command, const CaptureLimits& limits = {});

}  // namespace platform::process
