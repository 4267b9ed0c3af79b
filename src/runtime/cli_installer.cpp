/*
 * Puts a CLI under a prefix, or finds one that suits the app's version. The central step is
 * run_bundled_installer: it links an embedded runtime and returns, or starts the script and reads
 * its two pipes on two threads. Each reader cuts its bytes with its own LineSplitter and sends the
 * lines into one shared LineChannel, which the calling thread empties until both readers are done.
 * install_cli_from_channel and prepare_browser_runtime choose prefix and version for that run; the
 * latter starts it only if no matching CLI is found.
 */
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
#include "platform/log.hpp"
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

// Unbounded in lines, so a reader never waits for the event forwarding, but
// bounded in the bytes one run sends through it: lines past the bound are
// dropped and counted. Closed when both senders are gone.
class LineChannel {
public:
    // The count must equal the number of readers that will call sender_done: one too many and
    // receive waits forever, one too few and it can report the end while a reader is still
    // sending.
    explicit LineChannel(int senders) : m_senders(senders) {}
    void send(Message message) {
        std::lock_guard lock(m_mutex);
        const std::size_t size = message.line.size();
        // The test is made per line, and a refused line uses up nothing. With 4194300 of the
        // 4194304 bytes accepted, a line of 10 bytes is dropped, but a later one of 4 bytes still
        // gets in.
        if (m_accepted_bytes + size > k_max_output_bytes) {
            m_dropped += size;
            return;
        }
        m_accepted_bytes += size;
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
        // The queue is looked at before the end is reported, so lines sent before the last
        // sender_done are still delivered.
        m_ready.wait(lock, [&] { return !m_queue.empty() || m_senders == 0; });
        if (m_queue.empty()) return std::nullopt;
        Message m = std::move(m_queue.front());
        m_queue.pop_front();
        return m;
    }
    std::uint64_t dropped_bytes() {
        std::lock_guard lock(m_mutex);
        return m_dropped;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
    int m_senders;
    std::size_t m_accepted_bytes = 0;
    std::uint64_t m_dropped = 0;
};

// Reads one pipe line by line until end of file or a read error; answers the
// bytes of over-long lines it dropped. Bytes that are not UTF-8 are decoded
// lossily and reading goes on, so the script never meets a closed pipe.
std::uint64_t read_installer_stream(process::UniqueFd fd, const std::string& stream, LineChannel& channel) {
    LineSplitter lines;
    const LineSplitter::LineSink send = [&](std::string line) {
        // Decoding waits for a whole line, so a UTF-8 character spread over two reads is joined
        // first and not damaged.
        channel.send({stream, platform::text::decode_utf8_lossy(line)});
    };
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the stream just as end of file does; what was read so far is still
        // handed on below.
        if (n <= 0) break;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), send);
    }
    // This must come before sender_done: otherwise the receiver could see the channel as closed
    // and leave before the unfinished last line is queued.
    lines.finish(send);
    fd.reset();
    channel.sender_done();
    return lines.dropped_bytes();
}

// Parsing with exceptions off turns ordinary text into a discarded value, so a line that is not
// JSON simply answers false.
bool is_progress_record(const std::string& line) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    return !value.is_discarded() && value.is_object() && value.contains("event");
}

}  // namespace

// Works through the bytes in one of two states: collecting a line in m_pending, or discarding the
// rest of a line whose start was already handed over. Both states carry over between calls, so a
// line may arrive in any number of pieces.
void LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
    while (!bytes.empty()) {
        if (m_discarding) {
            const auto end = bytes.find('\n');
            if (end == std::string_view::npos) {
                m_dropped += bytes.size();
                return;
            }
            m_dropped += end;
            bytes.remove_prefix(end + 1);
            m_discarding = false;
            continue;
        }
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // m_pending never holds more than m_max + 1 bytes, so this cannot wrap below zero. With
        // m_max 4 and "abcdefg\n", room is 5: "abcde" is taken and cut to "abcd" with 1 byte
        // dropped, then discarding drops "fg", making 3 in all.
        const std::size_t room = m_max + 1 - m_pending.size();
        if (piece.size() <= room) {
            m_pending.append(piece);
            if (end == std::string_view::npos) return;
            complete(sink);
            bytes.remove_prefix(end + 1);
            continue;
        }
        // More than the bound and a carriage return: too long, whatever follows.
        m_pending.append(piece.substr(0, room));
        bytes.remove_prefix(room);
        complete(sink);
        m_discarding = true;
    }
}

// While discarding, the kept part of the line has already gone to the sink, so nothing more is
// handed over. Input that ends in a line feed yields no extra empty line.
void LineSplitter::finish(const LineSink& sink) {
    if (!m_discarding && !m_pending.empty()) complete(sink);
    m_pending.clear();
    m_discarding = false;
}

void LineSplitter::complete(const LineSink& sink) {
    // The carriage return goes before the length test, so with m_max 4 the input "abcd\r\n" still
    // gives all of "abcd".
    if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
    if (m_pending.size() > m_max) {
        // The byte at the cut is the first to be dropped; if it continues a sequence, the cut
        // moves back to the lead byte. With m_max 4 and "abc" followed by a two-byte character,
        // the cut goes from 4 to 3 and the line is "abc". Three steps are enough because a
        // sequence has at most four bytes.
        std::size_t cut = m_max;
        // Back to the start of a UTF-8 sequence that the cut would split.
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(m_pending[cut]) & 0xC0) == 0x80; ++back)
            --cut;
        m_dropped += m_pending.size() - cut;
        m_pending.resize(cut);
    }
    // A moved-from string has no promised content, so it is cleared explicitly before the next
    // line is collected.
    std::string line = std::move(m_pending);
    m_pending.clear();
    sink(std::move(line));
}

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
        // The dev channel is left out here because it names git as its install method below.
        if (channel != InstallChannel::dev) command.args.emplace_back("--npm");
    }
    if (channel == InstallChannel::dev) {
        for (const char* a : {"--install-method", "git", "--git-dir"}) command.args.emplace_back(a);
        command.args.push_back((prefix / "dev" / "zentrova").string());
    }
    // With no input to read, a script that asks a question meets end of file and does not wait for
    // an answer. Both outputs must be pipes, since run_bundled_installer fails without either.
    command.stdin_mode = process::Stdio::null_device;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    return command;
}

// Only a stable, runtime-only install is pinned to the app: "1.4.2" asks for "1.4.2", while the
// same call without runtime_only, or with "0.1.0", asks for "latest".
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
        // A failed lookup ends the run; the script is used only when the lookup succeeds with no
        // runtime or there is no lookup function.
        if (!found) return std::unexpected(found.error());
        embedded = std::move(*found);
    }
    // Whether a start function was given decides two things: the launcher's purpose here and,
    // further down, whether progress events are sent. On this path the function itself is not
    // called, and channel and version play no part.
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
    // Each reader owns its descriptor but refers to the channel on this stack, so both are joined
    // below before the function returns.
    auto out_thread = platform::spawn_thread({.name = "stdout"}, [fd = std::move(out), &channel_of_lines]() mutable {
        return read_installer_stream(std::move(fd), "stdout", channel_of_lines);
    });
    if (!out_thread) platform::fatal("failed to spawn thread");
    auto err_thread = platform::spawn_thread({.name = "stderr"}, [fd = std::move(err), &channel_of_lines]() mutable {
        return read_installer_stream(std::move(fd), "stderr", channel_of_lines);
    });
    if (!err_thread) platform::fatal("failed to spawn thread");

    // Read once for the whole run, not once per line.
    const auto redactor = cli_run::OutputRedactor::from_configuration();
    std::deque<std::string> tail;
    // Runs until both pipes have ended, not until the script exits: a background process that
    // inherited an output keeps this loop waiting.
    while (auto message = channel_of_lines.receive()) {
        if (!start && host.emit_to_main) {
            nlohmann::ordered_json payload;
            payload["stream"] = message->stream;
            payload["line"] = redactor.redact(message->line);
            // A window that cannot be told does not stop the install.
            (void)host.emit_to_main("install-progress", payload);
        }
        // Progress records are left out of the tail so that they do not push ordinary output from
        // the lines quoted on failure. The tail keeps the raw text, which is redacted in one piece
        // when the error is built.
        if (is_progress_record(message->line)) continue;
        if (tail.size() == k_output_tail_lines) tail.pop_front();
        tail.push_back(std::move(message->line));
    }
    auto status = child->wait();
    // Final by now, because the loop ended only after both senders were done. The readers' own
    // counts, for over-long lines, are added as they are joined.
    std::uint64_t dropped = channel_of_lines.dropped_bytes();
    for (auto* reader : {&*out_thread, &*err_thread}) {
        auto cut = reader->join();
        if (cut) dropped += *cut;
        else platform::log::line({"Installer output reader ended abnormally: ", cut.error().message});
    }
    if (dropped > 0)
        platform::log::line({"Installer output: ", std::to_string(dropped), " bytes were dropped (lines are kept to ",
                             std::to_string(k_max_line_bytes), " bytes, a run to ", std::to_string(k_max_output_bytes),
                             " bytes)."});
    // Checked only after the joins and the log line, so dropped output is reported for failed runs
    // too.
    if (!status) return fail("Could not wait for bundled installer: " + cli_location::system_error_text(status.error()));
    if (status->success()) return {};
    std::string joined;
    for (const auto& line : tail) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    if (joined.empty()) return fail("Installer exited with " + status->text());
    return fail("Installer exited with " + status->text() + "\n" + redactor.redact(joined));
}

// Passes no start function, so the run sends progress events, and an embedded runtime is linked
// for the gateway purpose.
Result<> install_cli_from_channel(const InstallerHost& host, InstallChannel channel, bool runtime_only) {
    auto prefix = gateway_config::default_state_dir();
    if (!prefix) return std::unexpected(prefix.error());
    return run_bundled_installer(host, channel, *prefix, channel_version(channel, runtime_only, host.app_version),
                                 runtime_only);
}

// Tries the cheapest source first: a CLI already found on the machine, then one prepared earlier
// under the app's data directory, then a fresh install if allowed.
Result<cli_location::LocalCli> prepare_browser_runtime(const InstallerHost& host, bool allow_install,
                                                       const std::function<bool()>& is_current,
                                                       const StartFunction& start) {
    const std::string& version = host.app_version;
    const bool development = version == "0.1.0";
    if (auto found = cli_location::find_cli()) {
        // A development build takes whatever CLI is found. For other builds a CLI of the wrong
        // version is passed over, and the search goes on below.
        if (development || cli_location::cli_version_matches(*found, version)) return *found;
    } else if (development) {
        return fail("Development builds need a local Zentrova CLI for Chrome setup.");
    }
    if (!host.data_dir) return fail("Browser runtime location is unavailable: no data directory");
    auto data = host.data_dir();
    if (!data) return fail("Browser runtime location is unavailable: " + data.error().message);
    const fs::path runtimes = *data / "browser-runtime";
    // Each app version has its own directory, such as browser-runtime/1.4.2, so an update does not
    // install over the runtime of the previous version.
    const fs::path prefix = runtimes / version;
    for (const auto& dir : {runtimes, prefix}) {
        struct stat st {};
        // lstat does not follow a symbolic link, so a link in place of either directory fails the
        // directory test even if it leads to one. A directory that does not exist yet is accepted.
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail("Browser runtime directory is unavailable or redirected.");
        }
        if (!S_ISDIR(st.st_mode)) return fail("Browser runtime directory is unavailable or redirected.");
    }
    if (auto existing = cli_location::cli_at_prefix(prefix); existing && cli_location::cli_version_matches(*existing, version))
        return *existing;
    if (!allow_install) return fail("Prepare the local browser runtime with the install action first.");
    // Asked just before the install and again after it, since the install can take long enough for
    // the answer to change. A refusal afterwards leaves the installed runtime in place, where a
    // later call can find it.
    if (!is_current()) return fail("The native browser document changed.");
    if (auto installed = run_bundled_installer(host, InstallChannel::stable, prefix, version, true, start); !installed)
        return std::unexpected(installed.error());
    // A successful run is not taken as proof: the CLI is looked up again and its version compared
    // before it is returned.
    auto cli = cli_location::cli_at_prefix(prefix);
    if (!cli) return fail(cli.error().text());
    if (!cli_location::cli_version_matches(*cli, version)) return fail("The browser runtime does not match this app version.");
    if (!is_current()) return fail("The native browser document changed.");
    return *cli;
}

Result<bool> inspect_cli_launcher(const fs::path& prefix) {
    struct stat st {};
    const auto launcher = cli_location::managed_launcher_under(prefix);
    // Because lstat looks at the link itself, a launcher link whose target is gone still counts as
    // existing and answers false. Errors other than ENOENT, such as a denied directory, are
    // reported and not taken as absence.
    if (::lstat(launcher.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return fail("Could not inspect the existing CLI launcher: " + gateway_config::os_error_text(errno));
}

}  // namespace zentrova_desktop::cli_installer
