#include "desktop_node/desktop_node_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/fatal.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::desktop_node_process {

namespace {

using Clock = std::chrono::steady_clock;
using platform::process::Stdio;

std::string os_error_text(int number) {
    return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

bool readers_finished(const DesktopNodeProcess& process) {
    for (const auto& reader : process.readers) {
        if (!reader.finished->load()) return false;
    }
    return true;
}

// The stat line of a process, empty when it has gone: a process that ends
// while its entry is read fails the read with ESRCH, which the stream
// reports by throwing.
std::string read_process_stat(const std::filesystem::path& path) {
    std::ifstream in(path);
    try {
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// What a look at /proc tells of a group whose leader has exited.
enum class GroupMembers { living, none, unseen };

// Members that have ended but wait for their reaper (the leader, which the
// stop reaps last, and orphans, whose new parent may reap them late) still
// answer the probe, yet hold no pipe and can do nothing: the group counts as
// empty without them. The members cannot be seen without /proc, nor in one
// that does not show the leader (that of another pid namespace).
GroupMembers group_members(std::int32_t group) {
    std::error_code error;
    std::filesystem::directory_iterator it("/proc", error);
    if (error) return GroupMembers::unseen;
    const std::string leader = std::to_string(group);
    bool leader_seen = false;
    for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_process_stat(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        long process_group = 0;
        if (!(fields >> state >> parent >> process_group)) continue;
        if (name == leader) leader_seen = true;
        if (process_group == group && state != "Z" && state != "X") return GroupMembers::living;
    }
    // A scan cut short may have missed a member: the next look decides.
    if (error) return GroupMembers::living;
    return leader_seen ? GroupMembers::none : GroupMembers::unseen;
}

OutputReader start_reader(platform::process::UniqueFd pipe, const std::shared_ptr<LineChannel>& lines,
                          const std::shared_ptr<std::atomic<bool>>& overflow, bool from_stdout) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The reader owns its pipe: when the stop gives up on a pipe held open
    // by a process outside the group, the reader is detached with it.
    auto thread =
        platform::spawn_thread({}, [pipe = std::move(pipe), lines, overflow, from_stdout, finished]() mutable {
            read_desktop_node_output(std::move(pipe), *lines, *overflow, from_stdout);
            lines->sender_done();
            finished->store(true);
        });
    if (!thread) platform::fatal("desktop sharing output reader should start");
    return OutputReader{std::move(*thread), std::move(finished)};
}

void join_readers(DesktopNodeProcess& process, bool& failed) {
    for (auto& reader : process.readers) {
        if (auto joined = reader.thread.join(); !joined) failed = true;
    }
    process.readers.clear();
}

}  // namespace

bool LineChannel::try_send(OutputLine line) {
    auto slot = m_slot.lock();
    if (slot->receiver_gone || slot->lines.size() >= k_channel_capacity) return false;
    slot->lines.push_back(std::move(line));
    return true;
}

void LineChannel::sender_done() {
    auto slot = m_slot.lock();
    if (slot->senders > 0) --slot->senders;
}

void LineChannel::receiver_done() {
    auto slot = m_slot.lock();
    slot->receiver_gone = true;
    slot->lines.clear();
}

std::vector<OutputLine> LineChannel::drain(std::size_t limit) {
    std::vector<OutputLine> taken;
    auto slot = m_slot.lock();
    while (!slot->lines.empty() && taken.size() < limit) {
        taken.push_back(std::move(slot->lines.front()));
        slot->lines.pop_front();
    }
    return taken;
}

DesktopNodeProcess::DesktopNodeProcess(platform::process::Child child_, std::shared_ptr<LineChannel> lines_,
                                       std::shared_ptr<std::atomic<bool>> overflow)
    : lines(std::move(lines_)), output_overflow(std::move(overflow)), child(std::move(child_)) {}

DesktopNodeProcess::~DesktopNodeProcess() {
    for (auto& reader : readers) {
        if (reader.finished->load()) {
            (void)reader.thread.join();  // ended already; its outcome has no reader left
        } else {
            reader.thread.detach();
        }
    }
    if (lines) lines->receiver_done();
}

platform::Result<DesktopNodeProcess> spawn_desktop_node_process(platform::process::Command command) {
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::pipe;
    command.new_process_group = true;
    auto child = platform::process::spawn(command);
    if (!child)
        return platform::fail("Could not start desktop sharing: " + cli_location::system_error_text(child.error()));
    auto lines = std::make_shared<LineChannel>(2);
    auto overflow = std::make_shared<std::atomic<bool>>(false);
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    if (!out) platform::fatal("piped desktop sharing stdout");
    if (!err) platform::fatal("piped desktop sharing stderr");
    DesktopNodeProcess process(std::move(*child), lines, overflow);
    process.readers.push_back(start_reader(std::move(out), lines, overflow, true));
    process.readers.push_back(start_reader(std::move(err), lines, overflow, false));
    return process;
}

void read_desktop_node_output(platform::process::UniqueFd pipe, LineChannel& lines, std::atomic<bool>& overflow,
                              bool from_stdout) {
    std::string line;
    bool cut = false;
    const auto send = [&] {
        if (!lines.try_send(OutputLine{from_stdout, platform::text::decode_utf8_lossy(line), cut}))
            overflow.store(true);
        line.clear();
        cut = false;
    };
    char buffer[k_read_size];
    for (;;) {
        const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) {
            const char byte = buffer[i];
            if (byte == '\n') {
                send();
            } else if (line.size() < k_line_limit) {
                line.push_back(byte);
            } else {
                cut = true;
                overflow.store(true);
            }
        }
    }
    if (!line.empty()) send();
}

namespace {

// Whether the child has exited, without reaping it: an exited leader that
// is not reaped still holds its pid, and with it its group's id, so no
// other group can be given that id while the stop still signals it. The
// stop reaps the leader once it has seen the group empty. The system's own
// text on failure.
platform::Result<bool> child_exited(DesktopNodeProcess& process) {
    if (process.child.status()) return true;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(process.child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0;
        if (errno != EINTR) return platform::fail(os_error_text(errno));
    }
}

}  // namespace

platform::Result<bool> inspect_desktop_node_process(DesktopNodeProcess& process) {
    auto exited = child_exited(process);
    if (!exited) return platform::fail("Could not inspect desktop sharing: " + exited.error().message);
    return exited;
}

platform::Result<bool> signal_desktop_node_group(std::int32_t pid, int signal) {
    if (pid < 2) return platform::fail("Invalid desktop sharing process identity.");
    if (::kill(-pid, signal) == 0) return true;
    const int error = errno;
    if (error == ESRCH) return false;
    if (error == EPERM && signal == 0) return true;
    return platform::fail("Desktop sharing process-group access failed; no replacement was started: " +
                          os_error_text(error));
}

namespace {

// The process's group, signalled by id only while its unreaped leader holds
// that id. Once the leader is reaped (after the group was seen empty), the
// id is free, may name another group by the next look, and is never
// signalled again, however often the stop is retried while a pipe stays
// open.
platform::Result<bool> signal_own_group(const DesktopNodeProcess& process, int signal) {
    if (process.child.status()) return false;
    return signal_desktop_node_group(static_cast<std::int32_t>(process.child.pid()), signal);
}

}  // namespace

platform::Result<void> stop_desktop_node_process(DesktopNodeProcess& process,
                                                 const desktop_node::DesktopNodeTiming& timing) {
    process.child.close_stdin();
    const auto pid = static_cast<std::int32_t>(process.child.pid());
    if (auto termed = signal_own_group(process, SIGTERM); !termed) return std::unexpected(termed.error());
    const auto t0 = Clock::now();
    bool killed = false;
    for (;;) {
        auto exited = inspect_desktop_node_process(process);
        if (!exited) return std::unexpected(exited.error());
        auto present = signal_own_group(process, 0);
        if (!present) return std::unexpected(present.error());
        if (*exited && *present) {
            switch (group_members(pid)) {
                case GroupMembers::living: break;
                case GroupMembers::none: *present = false; break;
                case GroupMembers::unseen:
                    // Members may have outlived the leader, and nothing shows
                    // which. The unreaped leader still holds the group's id,
                    // so the group is ended now, before the leader is reaped
                    // and the id let go; SIGKILL leaves no member behind.
                    if (!killed) {
                        if (auto sent = signal_own_group(process, SIGKILL); !sent)
                            return std::unexpected(sent.error());
                        killed = true;
                    }
                    *present = false;
                    break;
            }
        }
        // An empty group never fills again: the leader is reaped now, and
        // its id left alone from here on.
        if (*exited && !*present && !process.child.status()) {
            if (auto reaped = process.child.try_wait(); !reaped)
                return platform::fail("Could not inspect desktop sharing: " +
                                      cli_location::system_error_text(reaped.error()));
        }
        if (*exited && !*present && readers_finished(process)) {
            bool failed = false;
            join_readers(process, failed);
            if (failed) return platform::fail("Desktop sharing output did not close cleanly.");
            return {};
        }
        const auto now = Clock::now();
        if (now >= t0 + timing.give_up_after) return platform::fail(std::string(k_gave_up));
        if (!killed && now >= t0 + timing.kill_after) {
            if (auto sent = signal_own_group(process, SIGKILL); !sent) return std::unexpected(sent.error());
            killed = true;
        }
        std::this_thread::sleep_for(timing.poll);
    }
}

void abandon_desktop_node_process(DesktopNodeProcess& process) {
    process.child.close_stdin();
    // Nothing is left to report it to: the program is quitting.
    (void)signal_own_group(process, SIGKILL);
    for (auto& reader : process.readers) reader.thread.detach();
    process.readers.clear();
}

std::vector<OutputLine> drain_output(DesktopNodeProcess& process) {
    return process.lines->drain(k_drain_limit);
}

platform::Result<SetupCommandOutput> run_desktop_setup_command(const SetupContext& context,
                                                               const std::vector<std::string>& args) {
    auto command = cli_location::cli_command(context.cli, args);
    if (!command) return platform::fail(command.error().text());
    if (desktop_node::desktop_node_superseded(context.state, context.counter))
        return platform::fail(std::string(k_superseded));
    auto spawned = spawn_desktop_node_process(std::move(*command));
    if (!spawned) return std::unexpected(spawned.error());
    context.command_process.emplace(std::move(*spawned));
    auto& process = *context.command_process;
    const auto deadline = Clock::now() + context.timing.setup_limit;

    std::string out;
    std::string err;
    std::uint64_t total = 0;
    const auto take_lines = [&] {
        for (auto& line : drain_output(process)) {
            total += line.text.size() + 1;
            if (total <= k_setup_output_limit) {
                auto& text = line.from_stdout ? out : err;
                text += line.text;
                text += '\n';
            }
        }
    };

    // The outcome once the child is stopped: the output or a sentence.
    std::optional<platform::Error> ending;
    bool last_pass = false;
    for (;;) {
        take_lines();
        if (desktop_node::desktop_node_superseded(context.state, context.counter)) {
            ending = platform::Error(std::string(k_superseded));
            break;
        }
        if (total > k_setup_output_limit || process.output_overflow->load()) {
            ending = platform::Error(std::string(k_too_much_output));
            break;
        }
        // The bare text; the process stays for the loop to stop later.
        auto exited = child_exited(process);
        if (!exited) return std::unexpected(exited.error());
        if (last_pass) break;
        if (*exited && readers_finished(process)) {
            last_pass = true;
            continue;
        }
        if (Clock::now() >= deadline) {
            ending = platform::Error(std::string(k_setup_timed_out));
            break;
        }
        std::this_thread::sleep_for(context.timing.poll);
    }

    if (auto stopped = stop_desktop_node_process(process, context.timing); !stopped)
        return std::unexpected(stopped.error());
    auto status = process.child.status();
    context.command_process.reset();
    if (ending) return std::unexpected(std::move(*ending));
    if (!status) platform::fatal("a finished desktop sharing setup command has an exit status");
    return SetupCommandOutput{std::move(out), std::move(err), *status};
}

}  // namespace zentrova_desktop::desktop_node_process
