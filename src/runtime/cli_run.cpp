#include "runtime/cli_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "platform/process_output.hpp"
#include "profiles/gateway_config.hpp"

namespace zentrova_desktop::cli_run {

namespace process = platform::process;
using cli_location::cli_fail;

namespace {

std::string time_limit_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return std::to_string(seconds < 1 ? 1 : seconds) + " seconds";
}

struct Captured {
    process::ExitStatus status = process::ExitStatus::from_wait_status(0);
    std::string out;
    std::string err;
};

enum class CaptureFault { start, read, timeout };

struct CaptureError {
    CaptureFault fault;
    platform::Error error;
};

void kill_and_reap(process::Child& child) {
    (void)child.signal_group(SIGKILL);
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

// Starts the command and drains both pipes in one poll loop until end of
// file, then waits for the exit, all within the time limit.
std::expected<Captured, CaptureError> capture(process::Command command, const RunLimits& limits) {
    command.stdin_mode = process::Stdio::null_device;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    // Its own group, so a hung CLI is stopped together with whatever it started.
    command.new_process_group = true;
    auto spawned = process::spawn(command);
    if (!spawned) return std::unexpected(CaptureError{CaptureFault::start, spawned.error()});
    process::Child child = std::move(*spawned);
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    auto timed_out = [&] {
        kill_and_reap(child);
        return std::unexpected(CaptureError{CaptureFault::timeout, platform::Error("time limit", "timeout")});
    };
    auto os_failure = [&](int number) {
        kill_and_reap(child);
        return std::unexpected(
            CaptureError{CaptureFault::read, platform::Error(::strerrordesc_np(number) ? ::strerrordesc_np(number) : "error",
                                                             ::strerrorname_np(number) ? ::strerrorname_np(number) : "")});
    };
    Captured result;
    process::UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    for (;;) {
        pollfd polled[2]{};
        int index[2]{};
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i]) {
                polled[count] = pollfd{fds[i].get(), POLLIN, 0};
                index[count++] = i;
            }
        }
        if (count == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return timed_out();
        const int ready = ::poll(polled, count, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0) continue;
            auto& fd = fds[index[i]];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return os_failure(errno);
            }
            if (n == 0) {
                fd.reset();
                continue;
            }
            sinks[index[i]]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    auto waited = child.wait_for(deadline - std::chrono::steady_clock::now());
    if (!waited) {
        kill_and_reap(child);
        return std::unexpected(CaptureError{CaptureFault::read, waited.error()});
    }
    if (!*waited) return timed_out();
    result.status = **waited;
    return result;
}

// The credentials of the configuration file, as far as it can be read.
std::vector<std::string> known_secrets() {
    std::vector<std::string> secrets;
    auto path = gateway_config::resolve_config_path();
    if (!path) return secrets;
    auto doc = gateway_config::read_config_file(*path);
    if (!doc || !*doc) return secrets;
    for (const char* pointer : {"/gateway/auth/token", "/gateway/auth/password", "/gateway/remote/token",
                                "/gateway/remote/password", "/gateway/token", "/gateway/password"}) {
        const auto ptr = nlohmann::json::json_pointer(pointer);
        if ((*doc)->contains(ptr) && (**doc)[ptr].is_string()) {
            auto value = (**doc)[ptr].get<std::string>();
            if (value.size() >= 4) secrets.push_back(std::move(value));
        }
    }
    return secrets;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

}  // namespace

std::string redact_output(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto mark = text.find("://", i);
        if (mark == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t scheme_start = mark;
        while (scheme_start > i && is_scheme_char(text[scheme_start - 1])) --scheme_start;
        if (scheme_start == mark) {
            out.append(text.substr(i, mark + 3 - i));
            i = mark + 3;
            continue;
        }
        out.append(text.substr(i, mark + 3 - i));
        std::size_t end = mark + 3;
        while (end < text.size() && !ends_url(text[end])) ++end;
        std::string_view url = text.substr(mark + 3, end - mark - 3);
        const auto authority_end = url.find_first_of("/?#");
        const auto authority = url.substr(0, authority_end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            out += "[redacted]@";
            url.remove_prefix(at + 1);
        }
        if (const auto hash = url.find('#'); hash != std::string_view::npos) {
            out.append(url.substr(0, hash));
            out += "#[redacted]";
        } else {
            out.append(url);
        }
        i = end;
    }
    for (const auto& secret : known_secrets()) {
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at))
            out.replace(at, secret.size(), "[redacted]");
    }
    return out;
}

std::optional<std::string> failure_summary(const CliOutput& output) {
    auto summary = process::summarize_process_output(output.stderr_bytes);
    if (!summary) summary = process::summarize_process_output(output.stdout_bytes);
    if (!summary) return std::nullopt;
    return redact_output(*summary);
}

CliResult<CliOutput> run_cli_output(const LocalCli& cli, const std::vector<std::string>& args,
                                    const RunLimits& limits) {
    auto command = cli_location::cli_command(cli, args);
    if (!command) return cli_fail(command.error());
    auto captured = capture(std::move(*command), limits);
    if (!captured) {
        const auto& failure = captured.error();
        if (failure.fault == CaptureFault::timeout)
            return cli_fail(CliError::run("Zentrova CLI did not finish within " + time_limit_text(limits.time_limit) +
                                          " and was stopped."));
        if (failure.fault == CaptureFault::start) {
            cli.mark_unavailable();
            return cli_fail(CliError::run("Failed to run Zentrova CLI: " + cli_location::system_error_text(failure.error)));
        }
        return cli_fail(CliError::run("Failed to read Zentrova CLI output: " + cli_location::system_error_text(failure.error)));
    }
    return CliOutput{captured->status, std::move(captured->out), std::move(captured->err)};
}

namespace detail {

CliResult<std::string> run_json_text(const LocalCli& cli, const std::vector<std::string>& args,
                                     const RunLimits& limits) {
    auto output = run_cli_output(cli, args, limits);
    if (!output) return cli_fail(output.error());
    if (!output->status.success()) {
        auto summary = failure_summary(*output);
        return cli_fail(CliError::exited(summary ? *summary : "Zentrova CLI exited with " + output->status.text()));
    }
    return std::move(output->stdout_bytes);
}

CliError invalid_json(const platform::Error& reader_error) {
    return CliError::invalid_json("Zentrova CLI returned invalid JSON: " + reader_error.message);
}

}  // namespace detail

platform::Result<CliOutput> run_cli_step(process::Command command, std::string_view step, const RunLimits& limits) {
    const std::string name(step);
    auto captured = capture(std::move(command), limits);
    if (!captured) {
        if (captured.error().fault == CaptureFault::timeout)
            return platform::fail(name + " failed: it did not finish within " + time_limit_text(limits.time_limit) +
                                  " and was stopped.");
        return platform::fail(name + " could not start: " + cli_location::system_error_text(captured.error().error));
    }
    CliOutput output{captured->status, std::move(captured->out), std::move(captured->err)};
    if (output.status.success()) return output;
    auto summary = failure_summary(output);
    return platform::fail(name + " failed: " + (summary ? *summary : output.status.text()));
}

}  // namespace zentrova_desktop::cli_run
