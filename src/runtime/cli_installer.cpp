#include "runtime/cli_installer.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/fatal.hpp"
#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "profiles/gateway_config.hpp"
#include "runtime/cli_run.hpp"

namespace zentrova_desktop::cli_installer {

namespace fs = std::filesystem;
namespace process = platform::process;
using platform::fail;
using platform::Result;

namespace {

struct Message {
    std::string stream;
    std::string line;
};

// Unbounded, so a reader never waits for the event forwarding; closed when
// both senders are gone.
class LineChannel {
public:
    explicit LineChannel(int senders) : m_senders(senders) {}
    void send(Message message) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(message));
        m_ready.notify_one();
    }
    void sender_done() {
        std::lock_guard lock(m_mutex);
        --m_senders;
        m_ready.notify_one();
    }
    std::optional<Message> receive() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_queue.empty() || m_senders == 0; });
        if (m_queue.empty()) return std::nullopt;
        Message m = std::move(m_queue.front());
        m_queue.pop_front();
        return m;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
    int m_senders;
};

// Reads one pipe line by line until end of file or a read error. Bytes that
// are not UTF-8 are decoded lossily and reading goes on, so the script never
// meets a closed pipe.
void read_installer_stream(process::UniqueFd fd, const std::string& stream, LineChannel& channel) {
    std::string pending;
    char buffer[8192];
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        channel.send({stream, platform::text::decode_utf8_lossy(line)});
    };
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
            emit(pending.substr(0, at));
            pending.erase(0, at + 1);
        }
    }
    if (!pending.empty()) emit(std::move(pending));
    fd.reset();
    channel.sender_done();
}

bool is_progress_record(const std::string& line) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    return !value.is_discarded() && value.is_object() && value.contains("event");
}

}  // namespace

Result<InstallChannel> deserialize_install_channel(const nlohmann::json& argument) {
    static const auto shape = platform::json::one_of<InstallChannel>(
        "enum InstallChannel",
        {{"stable", InstallChannel::stable}, {"beta", InstallChannel::beta}, {"dev", InstallChannel::dev}});
    auto value = platform::json::read_value(shape, argument);
    if (!value) return fail("invalid args `channel` for command `install_cli`: " + value.error().message);
    return *value;
}

process::Command installer_command(const fs::path& script, InstallChannel channel, const fs::path& prefix,
                                   std::string_view version, bool runtime_only) {
    process::Command command = cli_location::command_without_bundle_env("bash");
    command.args = {script.string(), "--json", "--no-onboard", "--prefix", prefix.string(), "--version",
                    std::string(version)};
    if (runtime_only) {
        command.args.emplace_back("--runtime-only");
        if (channel != InstallChannel::dev) command.args.emplace_back("--npm");
    }
    if (channel == InstallChannel::dev) {
        for (const char* a : {"--install-method", "git", "--git-dir"}) command.args.emplace_back(a);
        command.args.push_back((prefix / "dev" / "zentrova").string());
    }
    command.stdin_mode = process::Stdio::null_device;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    return command;
}

std::string channel_version(InstallChannel channel, bool runtime_only, std::string_view app_version) {
    switch (channel) {
        case InstallChannel::stable:
            if (runtime_only && app_version != "0.1.0") return std::string(app_version);
            return "latest";
        case InstallChannel::beta: return "beta";
        case InstallChannel::dev: return "main";
    }
    return "latest";
}

Result<> run_bundled_installer(const InstallerHost& host, InstallChannel channel, const fs::path& prefix,
                               std::string_view version, bool runtime_only, const StartFunction& start) {
    std::optional<EmbeddedRuntime> embedded;
    if (host.embedded_runtime) {
        auto found = host.embedded_runtime(prefix);
        if (!found) return std::unexpected(found.error());
        embedded = std::move(*found);
    }
    if (embedded)
        return cli_launcher::link_bundled_cli(prefix, embedded->runtime, embedded->entry,
                                              static_cast<bool>(start) ? cli_launcher::LauncherPurpose::browser
                                                                       : cli_launcher::LauncherPurpose::gateway);
    if (!host.resolve_resource) return fail("Bundled installer is unavailable: no resource directory");
    auto script = host.resolve_resource("install-cli.sh");
    if (!script) return fail("Bundled installer is unavailable: " + script.error().message);
    const auto command = installer_command(*script, channel, prefix, version, runtime_only);
    auto child = start ? start(command) : process::spawn(command);
    if (!child) return fail("Could not start bundled installer: " + cli_location::system_error_text(child.error()));
    auto out = child->take_stdout();
    if (!out) return fail("Could not read installer output");
    auto err = child->take_stderr();
    if (!err) return fail("Could not read installer errors");

    LineChannel channel_of_lines(2);
    auto out_thread = platform::spawn_thread({.name = "stdout"}, [fd = std::move(out), &channel_of_lines]() mutable {
        read_installer_stream(std::move(fd), "stdout", channel_of_lines);
    });
    if (!out_thread) platform::fatal("failed to spawn thread");
    auto err_thread = platform::spawn_thread({.name = "stderr"}, [fd = std::move(err), &channel_of_lines]() mutable {
        read_installer_stream(std::move(fd), "stderr", channel_of_lines);
    });
    if (!err_thread) platform::fatal("failed to spawn thread");

    std::deque<std::string> tail;
    while (auto message = channel_of_lines.receive()) {
        if (!start && host.emit_to_main) {
            nlohmann::ordered_json payload;
            payload["stream"] = message->stream;
            payload["line"] = cli_run::redact_output(message->line);
            (void)host.emit_to_main("install-progress", payload);
        }
        if (is_progress_record(message->line)) continue;
        if (tail.size() == k_output_tail_lines) tail.pop_front();
        tail.push_back(std::move(message->line));
    }
    auto status = child->wait();
    (void)out_thread->join();
    (void)err_thread->join();
    if (!status) return fail("Could not wait for bundled installer: " + cli_location::system_error_text(status.error()));
    if (status->success()) return {};
    std::string joined;
    for (const auto& line : tail) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    if (joined.empty()) return fail("Installer exited with " + status->text());
    return fail("Installer exited with " + status->text() + "\n" + cli_run::redact_output(joined));
}

Result<> install_cli_from_channel(const InstallerHost& host, InstallChannel channel, bool runtime_only) {
    auto prefix = gateway_config::default_state_dir();
    if (!prefix) return std::unexpected(prefix.error());
    return run_bundled_installer(host, channel, *prefix, channel_version(channel, runtime_only, host.app_version),
                                 runtime_only);
}

Result<cli_location::LocalCli> prepare_browser_runtime(const InstallerHost& host, bool allow_install,
                                                       const std::function<bool()>& is_current,
                                                       const StartFunction& start) {
    const std::string& version = host.app_version;
    const bool development = version == "0.1.0";
    if (auto found = cli_location::find_cli()) {
        if (development || cli_location::cli_version_matches(*found, version)) return *found;
    } else if (development) {
        return fail("Development builds need a local Zentrova CLI for Chrome setup.");
    }
    if (!host.data_dir) return fail("Browser runtime location is unavailable: no data directory");
    auto data = host.data_dir();
    if (!data) return fail("Browser runtime location is unavailable: " + data.error().message);
    const fs::path runtimes = *data / "browser-runtime";
    const fs::path prefix = runtimes / version;
    for (const auto& dir : {runtimes, prefix}) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail("Browser runtime directory is unavailable or redirected.");
        }
        if (!S_ISDIR(st.st_mode)) return fail("Browser runtime directory is unavailable or redirected.");
    }
    if (auto existing = cli_location::cli_at_prefix(prefix); existing && cli_location::cli_version_matches(*existing, version))
        return *existing;
    if (!allow_install) return fail("Prepare the local browser runtime with the install action first.");
    if (!is_current()) return fail("The native browser document changed.");
    if (auto installed = run_bundled_installer(host, InstallChannel::stable, prefix, version, true, start); !installed)
        return std::unexpected(installed.error());
    auto cli = cli_location::cli_at_prefix(prefix);
    if (!cli) return fail(cli.error().text());
    if (!cli_location::cli_version_matches(*cli, version)) return fail("The browser runtime does not match this app version.");
    if (!is_current()) return fail("The native browser document changed.");
    return *cli;
}

Result<bool> inspect_cli_launcher(const fs::path& prefix) {
    struct stat st {};
    const auto launcher = cli_location::managed_launcher_under(prefix);
    if (::lstat(launcher.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return fail("Could not inspect the existing CLI launcher: " + gateway_config::os_error_text(errno));
}

}  // namespace zentrova_desktop::cli_installer
