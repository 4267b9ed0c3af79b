// Running a child to completion while collecting both of its output streams.
// Both pipes are drained in one poll loop, so a child that fills one pipe
// while we wait on the other cannot stall; bytes past the limit are read and
// dropped for the same reason.
#include "os_error.hpp"
#include "spawn_detail.hpp"

#include <array>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <unistd.h>

namespace platform::process {

namespace {

using clock = std::chrono::steady_clock;

struct Stream {
    UniqueFd fd;
    std::string* data;
    bool* truncated;
};

// Stops the child for good after a failure or a timeout and reaps it, so no
// path out of run_captured leaves it behind.
void kill_and_reap(Child& child) {
    if (child.has_own_group()) {
        (void)child.signal_group(SIGKILL);
    }
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

std::unexpected<Error> timed_out(Child& child) {
    kill_and_reap(child);
    return fail("The child process did not finish within its time limit.",
                std::string(k_timeout_kind));
}

std::unexpected<Error> failed(Child& child, int error_number) {
    kill_and_reap(child);
    return detail::fail_os(error_number);
}

// Takes one read's worth of bytes from a ready stream. Answers 0 or an errno
// value; end of file closes the stream.
int drain_once(Stream& stream, std::optional<std::size_t> cap, std::array<char, 65536>& buffer) {
    const ssize_t n = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN ? 0 : errno;
    }
    if (n == 0) {
        stream.fd.reset();
        return 0;
    }
    std::size_t keep = static_cast<std::size_t>(n);
    if (cap) {
        const std::size_t room = *cap > stream.data->size() ? *cap - stream.data->size() : 0;
        if (keep > room) {
            keep = room;
            *stream.truncated = true;
        }
    }
    stream.data->append(buffer.data(), keep);
    return 0;
}

}  // namespace

Result<CapturedOutput> run_captured(const Command& command, const CaptureLimits& limits) {
    auto spawned = detail::spawn_with(command, command.stdin_mode.value_or(Stdio::null_device),
                                      command.stdout_mode.value_or(Stdio::pipe),
                                      command.stderr_mode.value_or(Stdio::pipe));
    if (!spawned) return std::unexpected(spawned.error());
    Child child = std::move(*spawned);
    child.close_stdin();

    std::optional<clock::time_point> deadline;
    if (limits.time_limit) deadline = clock::now() + *limits.time_limit;

    std::string out_bytes;
    std::string err_bytes;
    bool out_truncated = false;
    bool err_truncated = false;
    std::array<Stream, 2> streams{{{child.take_stdout(), &out_bytes, &out_truncated},
                                   {child.take_stderr(), &err_bytes, &err_truncated}}};
    std::array<char, 65536> buffer;

    for (;;) {
        std::array<pollfd, 2> fds{};
        std::array<Stream*, 2> polled{};
        nfds_t count = 0;
        for (Stream& stream : streams) {
            if (stream.fd) {
                fds[count] = pollfd{stream.fd.get(), POLLIN, 0};
                polled[count] = &stream;
                ++count;
            }
        }
        if (count == 0) break;

        timespec wait_time{};
        timespec* wait_limit = nullptr;
        if (deadline) {
            const auto left = *deadline - clock::now();
            if (left <= clock::duration::zero()) return timed_out(child);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait_time = timespec{static_cast<time_t>(ns / 1'000'000'000),
                                 static_cast<long>(ns % 1'000'000'000)};
            wait_limit = &wait_time;
        }
        const int ready = ::ppoll(fds.data(), count, wait_limit, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return failed(child, errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (int rc = drain_once(*polled[i], limits.max_bytes_per_stream, buffer); rc != 0) {
                return failed(child, rc);
            }
        }
    }

    Result<ExitStatus> status = [&]() -> Result<ExitStatus> {
        if (!deadline) return child.wait();
        auto waited = child.wait_for(*deadline - clock::now());
        if (!waited) return std::unexpected(waited.error());
        if (!*waited) return timed_out(child);
        return **waited;
    }();
    if (!status) {
        if (!status.error().is(k_timeout_kind)) kill_and_reap(child);
        return std::unexpected(status.error());
    }
    return CapturedOutput{*status, std::move(out_bytes), std::move(err_bytes), out_truncated,
                          err_truncated};
}

}  // namespace platform::process
