/*
 * Forwards a local loopback port to a remote Gateway through an OpenSSH child and proves that the
 * forward works before handing it out. open_ssh_tunnel settles the local port, spawns ssh and
 * wraps the child in an SshTunnelProcess, then polls until the listener on that port is found
 * among the child's own descriptors and accepts a connection. A reader thread meanwhile collects
 * the child's standard error in a Drain shared with the owner, which supplies the failure text if
 * ssh ends early. Once the child is wrapped, every error return destroys the wrapper, which kills
 * and reaps ssh.
 */
#include "tunnel/ssh_tunnel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop::ssh_tunnel {

namespace {

using platform::fail;
using platform::process::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_stderr_keep = 64 * 1024;
// How long an ended child's standard error may take to reach end of file (a
// descendant of ssh could hold it open).
constexpr std::chrono::milliseconds k_stderr_eof_wait{2000};

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Shared by the reader thread and whoever asks for the error text. The mutex guards tail and
// ended; ended goes from false to true once and is not reset, so a waiter that arrives late
// returns at once.
struct Drain {
    std::mutex mutex;
    std::condition_variable changed;
    std::string tail;
    bool ended = false;
};

// Reads the pipe until end of file or until the stop pipe becomes readable,
// keeping the last bytes.
void drain_pipe(int fd, int stop_fd, Drain& drain) {
    std::array<char, 4096> buffer{};
    for (;;) {
        // The stop pipe is polled along with the data because a descendant of ssh may keep the
        // write end open, and then no end of file would come to end the thread.
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;
        std::lock_guard lock(drain.mutex);
        drain.tail.append(buffer.data(), static_cast<std::size_t>(count));
        // Drops from the front, so the newest text survives: 65536 bytes held plus 100 read makes
        // 65636, and the oldest 100 go.
        if (drain.tail.size() > k_stderr_keep) drain.tail.erase(0, drain.tail.size() - k_stderr_keep);
    }
    std::lock_guard lock(drain.mutex);
    drain.ended = true;
    drain.changed.notify_all();
}

// A TCP listener on 127.0.0.1:port can be made (address reuse on, so ports
// held only by closing connections count as free).
bool loopback_port_is_free(std::uint16_t port) {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return false;
    int on = 1;
    (void)::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // With address reuse on, bind can succeed beside another bound socket, so it takes listen to
    // show that nobody else is listening. The probe socket closes on return, which means the
    // answer holds for this moment only; open_ssh_tunnel later checks who really got the port.
    return ::listen(socket_fd.get(), 1) == 0;
}

// One TCP connection to 127.0.0.1:port within `timeout`, closed at once.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd fd{socket_fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // Poll also reports a refused connection as ready; SO_ERROR tells the two apart, with 0 for a
    // connection that was made.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

bool is_regular_file(const char* path) {
    struct stat info{};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> openssh_program(const TunnelSettings& settings) {
    if (settings.ssh_program) return settings.ssh_program->string();
    for (const char* candidate : {"/usr/bin/ssh", "/bin/ssh"}) {
        if (is_regular_file(candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

// Inodes of the listening sockets on `port` in one /proc/net/tcp{,6} table.
void collect_listening_inodes(const char* table, std::uint16_t port, std::set<unsigned long>& inodes) {
    // A table that cannot be opened, such as tcp6 without IPv6 support, yields no lines and leaves
    // the set as it was.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Columns are split on blanks; the paired queue and timer values are joined by colons and
        // so read as one field each, which puts the inode tenth. Shorter or malformed rows are
        // skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        if (state != "0A") continue;  // LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is
        // 8080.
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (local_port == port && inode != 0) inodes.insert(inode);
    }
}

}  // namespace

// Joins two views of the kernel: the socket tables give the inodes listening on the port, and the
// links under /proc/{pid}/fd show which inodes the process holds. One match is enough.
bool port_listener_belongs_to(pid_t pid, std::uint16_t port) {
    std::set<unsigned long> inodes;
    collect_listening_inodes("/proc/net/tcp", port, inodes);
    collect_listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return false;
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    // The process may have ended, or its descriptors may not be readable; either way ownership is
    // unproven and the answer is no.
    if (error) return false;
    for (const auto& entry : entries) {
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;
        const std::string text = target.string();
        if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
        // Skips the 8 characters of "socket:["; the conversion stops at the closing bracket, so
        // "socket:[48213]" gives 48213.
        unsigned long inode = std::strtoul(text.c_str() + 8, nullptr, 10);
        if (inodes.contains(inode)) return true;
    }
    return false;
}

// --- SshTunnelProcess --------------------------------------------------------

struct SshTunnelProcess::State {
    explicit State(platform::process::Child c) : child(std::move(c)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    platform::process::Child child;
    // Both ends stay here until the reader has been joined, so waking it can
    // never write into a pipe without a reader.
    UniqueFd stop_read;
    UniqueFd stop_write;
    std::shared_ptr<Drain> drain = std::make_shared<Drain>();
    platform::NamedThread<void> reader;

    ~State() {
        // The order matters: the kill comes first so that the wait does not block on a running
        // ssh, and the whole group is signalled so that helpers ssh started go too.
        if (child.has_own_group()) (void)child.signal_group(SIGKILL);
        (void)child.kill(SIGKILL);
        (void)child.wait();
        // A surviving holder of the error pipe would keep the reader blocked, so a byte wakes it
        // before the join. There is no stop pipe when adopt returned before making one.
        if (stop_write) {
            char byte = 0;
            (void)!::write(stop_write.get(), &byte, 1);
        }
        if (reader.joinable()) (void)reader.join();
    }
};

SshTunnelProcess::SshTunnelProcess(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it. Assigning over a live tunnel ends that tunnel's child through ~State.
SshTunnelProcess::SshTunnelProcess(SshTunnelProcess&&) noexcept = default;
SshTunnelProcess& SshTunnelProcess::operator=(SshTunnelProcess&&) noexcept = default;
SshTunnelProcess::~SshTunnelProcess() = default;

Result<SshTunnelProcess> SshTunnelProcess::adopt(platform::process::Child child) {
    auto state = std::make_unique<State>(std::move(child));
    UniqueFd pipe_fd = state->child.take_stderr();
    // Without a pipe there is nothing to read; marking the drain ended keeps standard_error from
    // waiting.
    if (!pipe_fd) {
        std::lock_guard lock(state->drain->mutex);
        state->drain->ended = true;
        return SshTunnelProcess(std::move(state));
    }
    std::array<int, 2> stop{-1, -1};
    if (::pipe2(stop.data(), O_CLOEXEC) != 0) {
        return fail("Could not start the SSH tunnel: " + os_error_text(errno));
    }
    state->stop_read.reset(stop[0]);
    state->stop_write.reset(stop[1]);
    // The thread owns the read end of the error pipe but only borrows the stop descriptor, which
    // stays open because ~State joins the thread before its members are destroyed.
    auto reader = platform::spawn_thread(
        {.name = "zentrova-ssh-stderr"},
        [pipe = std::move(pipe_fd), stop_fd = state->stop_read.get(), drain = state->drain]() mutable {
            drain_pipe(pipe.get(), stop_fd, *drain);
        });
    if (!reader) return fail("Could not start the SSH tunnel: " + reader.error().message);
    state->reader = std::move(*reader);
    return SshTunnelProcess(std::move(state));
}

pid_t SshTunnelProcess::pid() const noexcept { return m_state ? m_state->child.pid() : -1; }

Result<std::optional<platform::process::ExitStatus>> SshTunnelProcess::try_wait() {
    if (!m_state) return fail("The SSH tunnel has no process.");
    return m_state->child.try_wait();
}

std::string SshTunnelProcess::standard_error(std::chrono::milliseconds limit) {
    if (!m_state) return {};
    std::unique_lock lock(m_state->drain->mutex);
    // Returns early once the reader has ended; at the limit the text gathered so far is returned,
    // which may be incomplete.
    m_state->drain->changed.wait_for(lock, limit, [&] { return m_state->drain->ended; });
    return m_state->drain->tail;
}

// --- ports and URLs ----------------------------------------------------------

Result<std::uint16_t> pick_loopback_port(std::uint16_t remote_port, std::string_view ssh_target) {
    if (loopback_port_is_free(remote_port)) return remote_port;
    const auto digest = platform::crypto::sha256(ssh_target);
    // The first two digest bytes give a start that is the same for the same target text, so a
    // target tends to get the same local port again.
    const unsigned base = (static_cast<unsigned>(digest[0]) << 8) | digest[1];
    for (unsigned i = 0; i < 32; ++i) {
        // OR with 0xC000 sets the two top bits and so maps any value into 49152..65535: bytes 0x12
        // 0x34 give 0x1234, then 0xD234, port 53812. Past 0xFFFF the count wraps to 0, which
        // becomes 49152.
        const auto candidate = static_cast<std::uint16_t>(((base + i) % 65536U) | 0xC000U);
        if (loopback_port_is_free(candidate)) return candidate;
    }
    return fail("No local loopback port is available for the SSH tunnel.");
}

Result<platform::url::Url> gateway_http_url(const platform::url::Url& url) {
    platform::url::Url copy = url;
    const std::string_view scheme = url.scheme() == "wss" ? "https" : "http";
    if (!copy.set_protocol(scheme) || copy.scheme() != scheme) {
        return fail("Could not construct the Gateway URL.");
    }
    return copy;
}

// --- opening a tunnel --------------------------------------------------------

std::string ssh_failure_text(std::string_view detail) {
    const auto ends_sentence = [](std::string_view text) {
        return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
    };
    // The notice shows the sentence on one line: ssh's own lines are kept
    // apart by "; " unless the line before already ends its sentence.
    std::string joined;
    // Blank lines are dropped. The lines "Permission denied." and "Connection closed" become
    // "Permission denied. Connection closed.", while "a" and "b" become "a; b.".
    std::size_t start = 0;
    while (start <= detail.size()) {
        auto end = detail.find('\n', start);
        if (end == std::string_view::npos) end = detail.size();
        const std::string_view line = detail.substr(start, end - start);
        if (!line.empty()) {
            if (!joined.empty()) joined += ends_sentence(joined) ? " " : "; ";
            joined += line;
        }
        start = end + 1;
    }
    if (!ends_sentence(joined)) joined += '.';
    return "SSH connection failed: " + joined + " Verify the host key and SSH key authentication.";
}

Result<StartedSshTunnel> open_ssh_tunnel(const remote_gateway::RemoteGatewayRequest& request,
                                         const std::optional<platform::url::Url>& saved_local_url,
                                         const SupersededCheck& is_superseded, const TunnelSettings& settings) {
    const auto superseded = [] { return fail("The SSH connection was superseded."); };
    if (is_superseded()) return superseded();
    if (!request.sshTarget) return fail("Enter the SSH host running your Gateway.");
    auto target = remote_gateway::parse_ssh_target(*request.sshTarget);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::uint16_t remote_port = request.remotePort.value_or(remote_gateway::k_default_remote_port);

    std::uint16_t local_port = 0;
    if (saved_local_url && saved_local_url->port()) {
        local_port = *saved_local_url->port();
        // A saved port is not swapped for another: the existing device and onboarding session
        // depend on it, so a busy port is an error.
        if (!loopback_port_is_free(local_port)) {
            return fail("The saved SSH Gateway port " + std::to_string(local_port) +
                        " is already in use. Close its other listener before reconnecting so your existing "
                        "device and onboarding session remain intact.");
        }
    } else {
        auto picked = pick_loopback_port(remote_port, *request.sshTarget);
        if (!picked) return std::unexpected(std::move(picked.error()));
        local_port = *picked;
    }

    auto program = openssh_program(settings);
    if (!program) return fail("OpenSSH is not installed. Install your system's OpenSSH client.");

    platform::process::Command command;
    command.program = *program;
    // A packaged build's library path is for the app alone.
    if (command.environment.get("APPDIR")) command.environment.unset("LD_LIBRARY_PATH");
    command.args = {"-N", "-L",
                    "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(remote_port)};
    if (target->port) {
        command.args.push_back("-p");
        command.args.push_back(std::to_string(*target->port));
    }
    if (is_superseded()) return superseded();
    // BatchMode prevents prompts nobody could answer, and strict checking refuses unknown host
    // keys. ExitOnForwardFailure ends ssh when the port cannot be bound, which the poll below then
    // sees. The Control options and ForkAfterAuthentication=no keep connection and listener in
    // this very process; a shared master or a forked copy would hold the socket under another pid
    // and fail the ownership check. The keepalive gives up on a silent server after about 3 times
    // 15 seconds.
    for (const char* option : {"BatchMode=yes", "StrictHostKeyChecking=yes", "ExitOnForwardFailure=yes",
                               "ConnectTimeout=5", "ControlMaster=no", "ControlPath=none", "ControlPersist=no",
                               "ForkAfterAuthentication=no", "ServerAliveInterval=15", "ServerAliveCountMax=3"}) {
        command.args.push_back("-o");
        command.args.push_back(option);
    }
    // Ends option parsing, so a destination that begins with a dash is not read as an option.
    command.args.push_back("--");
    command.args.push_back(target->destination);
    command.stdin_mode = platform::process::Stdio::null_device;
    command.stdout_mode = platform::process::Stdio::null_device;
    command.stderr_mode = platform::process::Stdio::pipe;
    command.new_process_group = true;

    auto child = platform::process::spawn(command);
    if (!child) return fail("Could not start the SSH tunnel: " + child.error().message);
    auto adopted = SshTunnelProcess::adopt(std::move(*child));
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    SshTunnelProcess process = std::move(*adopted);

    // Tested only after a failed probe, so at least one attempt is made; with the defaults a round
    // takes up to 150 ms for the connection plus a 75 ms pause.
    const auto deadline = Clock::now() + settings.ready_deadline;
    for (;;) {
        if (is_superseded()) return superseded();
        auto ended = process.try_wait();
        if (!ended) return fail("Could not inspect SSH tunnel: " + ended.error().message);
        if (*ended) {
            // The child has ended but its last words may still be in the pipe, hence the wait for
            // end of file. Without a summary the exit status is reported instead.
            auto summary = platform::process::summarize_process_output(process.standard_error(k_stderr_eof_wait));
            return fail(ssh_failure_text(summary ? *summary : "SSH exited with " + (*ended)->text() + "."));
        }
        // Only a listener of our own child is the tunnel: a process that took
        // the port first must never receive what is meant for the Gateway.
        if (port_listener_belongs_to(process.pid(), local_port) &&
            loopback_port_answers(local_port, settings.connect_timeout)) {
            break;
        }
        if (Clock::now() >= deadline) return fail("SSH tunnel did not become ready. Verify the host and SSH key.");
        std::this_thread::sleep_for(settings.poll_pause);
    }

    auto url = platform::url::Url::parse("ws://127.0.0.1:" + std::to_string(local_port));
    if (!url) return fail("Could not construct local SSH tunnel URL.");
    // Moving the process out keeps the child running past this return; its lifetime is now the
    // caller's.
    return StartedSshTunnel{std::move(process), std::move(*url)};
}

}  // namespace zentrova_desktop::ssh_tunnel
