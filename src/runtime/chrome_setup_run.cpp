#include "runtime/chrome_setup_run.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "profiles/gateway_config.hpp"

namespace zentrova_desktop::chrome_setup_run {

namespace fs = std::filesystem;
namespace process = platform::process;
using cli_location::cli_fail;
using nlohmann::json;

namespace {

std::string os_text(int number) { return gateway_config::os_error_text(number); }

fs::path temporary_dir() {
    const auto env = process::Environment::current();
    if (auto tmp = env.get("TMPDIR"); tmp && !tmp->empty()) return fs::path(std::string(*tmp));
    return "/tmp";
}

// The run's output file: removed and closed however the run ends.
class OutputFile {
public:
    OutputFile(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        std::error_code ignored;
        fs::remove(m_path, ignored);
        ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    fs::path m_path;
    int m_fd;
};

// Appends everything now readable from the pipe to the file, waiting at most
// `wait` for the first bytes. Stops early once the file holds more than the
// limit: the size check then ends the run. Answers an errno value, or 0.
int pump(process::UniqueFd& pipe, int file, std::size_t& written, std::size_t limit,
         std::chrono::milliseconds wait) {
    char buffer[65536];
    int timeout = static_cast<int>(wait.count());
    while (pipe && written <= limit) {
        pollfd polled{pipe.get(), POLLIN, 0};
        const int ready = ::poll(&polled, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) return 0;
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            return errno;
        }
        if (n == 0) {
            pipe.reset();
            return 0;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(file, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        written += static_cast<std::size_t>(n);
        // Later reads only take what is there already.
        timeout = 0;
    }
    return 0;
}

// Whether the child has ended, without reaping it: while it is a zombie its
// pid, and so its process group id, cannot be handed to anybody else, which
// keeps the group kill that follows safe. A failure says why in the system's words.
platform::Result<bool> ended(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return platform::fail(os_text(errno));
        }
        return info.si_pid == pid;
    }
}

// Best effort by design: the group or the child may be gone already, and a
// run that ends here has its own outcome to report, which a failed stop does
// not change.
void stop(process::Child& child) {
    (void)child.signal_group(SIGKILL);
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

}  // namespace

CliResult<json> run_chrome_setup(const LocalCli& cli, const std::vector<std::string>& args,
                                 const SpawnFunction& spawn, const ChromeSetupLimits& limits) {
    auto command = cli_location::cli_command(cli, args);
    if (!command) return cli_fail(command.error());

    const fs::path path = temporary_dir() / ("zentrova-chrome-" + platform::crypto::uuid_v4() + ".log");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return cli_fail(CliError::run("Could not prepare Chrome setup output: " + os_text(errno)));
    OutputFile output(path, fd);

    // The child writes into a pipe that this run empties into the file as it
    // goes, so the child never stalls on a full pipe and the limit is checked
    // on the file.
    command->environment.set("ZENTROVA_NO_RESPAWN", "1");
    command->stdin_mode = process::Stdio::null_device;
    command->stdout_mode = process::Stdio::pipe;
    command->stderr_mode = process::Stdio::null_device;
    command->new_process_group = true;

    auto started = spawn(*command);
    if (!started) return cli_fail(CliError::run(started.error().message));
    process::Child child = std::move(*started);
    process::UniqueFd pipe = child.take_stdout();
    // Should this fail, the reads still work: poll() only calls read() once
    // bytes are there.
    if (pipe) (void)::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;

    std::size_t written = 0;
    std::optional<CliError> failure;
    for (;;) {
        struct stat st {};
        if (::fstat(output.fd(), &st) != 0 || static_cast<std::size_t>(st.st_size) > limits.max_output_bytes) {
            failure = CliError::invalid_json(std::string(k_too_much_output_text));
            break;
        }
        auto done = ended(child.pid());
        if (!done) {
            failure = CliError::run("Could not wait for Chrome setup: " + done.error().message);
            break;
        }
        if (*done) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = CliError::exited(std::string(k_timed_out_text));
            break;
        }
        if (const int error = pump(pipe, output.fd(), written, limits.max_output_bytes, limits.poll_interval)) {
            failure = CliError::run("Could not capture Chrome setup: " + os_text(error));
            break;
        }
        if (!pipe) ::usleep(static_cast<useconds_t>(limits.poll_interval.count() * 1000));
    }
    stop(child);
    if (failure) return cli_fail(*failure);

    // What the child wrote before it ended is all in the pipe by now.
    if (const int error = pump(pipe, output.fd(), written, limits.max_output_bytes, std::chrono::milliseconds(0)))
        return cli_fail(CliError::run("Could not capture Chrome setup: " + os_text(error)));
    const auto status = child.status();
    if (!status || !status->success()) return cli_fail(CliError::exited(std::string(k_failed_text)));

    if (::lseek(output.fd(), 0, SEEK_SET) != 0)
        return cli_fail(CliError::run("Could not read Chrome setup: " + os_text(errno)));
    std::string bytes;
    const std::size_t cap = limits.max_output_bytes + 1;
    char buffer[65536];
    while (bytes.size() < cap) {
        const ssize_t n = ::read(output.fd(), buffer, std::min(sizeof buffer, cap - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return cli_fail(CliError::run("Could not read Chrome setup: " + os_text(errno)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > limits.max_output_bytes)
        return cli_fail(CliError::invalid_json(std::string(k_too_much_output_text)));
    json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return cli_fail(CliError::invalid_json(std::string(k_no_result_text)));
    return value;
}

}  // namespace zentrova_desktop::chrome_setup_run
