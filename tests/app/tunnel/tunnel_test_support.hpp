// Helpers of the SSH tunnel tests: an sshd on loopback, loopback sockets and
// bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace tunnel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path k_support = fs::path(ZENTROVA_TEST_DATA_DIR) / "support" / "sshd";

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline fs::path fresh_dir(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp ? tmp : "/tmp") / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A process that is gone (reaped): no /proc entry, or no longer ours.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A listening socket on 127.0.0.1 that holds its port while it lives. With
// address reuse on, as the tunnel's own check has it, so that a port held
// only by closing connections is free here too.
class Listener {
public:
    explicit Listener(std::uint16_t port = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return m_fd >= 0; }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Moves the calling thread into a network namespace of its own and brings
// its loopback up: every port there is free but those the thread's own
// sockets hold. False when no namespace may be made here (it takes
// CAP_SYS_ADMIN); the thread then stays where it was.
inline bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(up) << "the new network namespace's loopback did not come up: " << std::strerror(error);
    return true;
}

// One HTTP/1.0 GET on 127.0.0.1:port; the whole answer, or nothing.
inline std::optional<std::string> http_get(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return answer;
}

// sshd on a free loopback port with keys made for this test.
class Sshd {
public:
    Sshd() : m_dir(fresh_dir("sshd")) {
        platform::process::Command command;
        command.program = (k_support / "sshd-loopback").string();
        command.args = {m_dir.string()};
        command.stdout_mode = platform::process::Stdio::null_device;
        command.new_process_group = true;
        auto child = platform::process::spawn(command);
        if (!child) {
            m_error = "sshd-loopback did not start: " + child.error().message;
            return;
        }
        m_child.emplace(std::move(*child));
        wait_until([&] { return fs::exists(m_dir / "port") || fs::exists(m_dir / "error"); }, 60s);
        if (!fs::exists(m_dir / "port")) {
            m_error = fs::exists(m_dir / "error") ? read_file(m_dir / "error") : "sshd did not start in time";
            return;
        }
        m_port = static_cast<std::uint16_t>(std::stoi(read_file(m_dir / "port")));
    }
    ~Sshd() {
        if (m_child) {
            (void)m_child->signal_group(SIGTERM);
            if (auto ended = m_child->wait_for(10s); !ended || !*ended) (void)m_child->signal_group(SIGKILL);
        }
        m_child.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    fs::path config() const { return m_dir / "ssh_config"; }
    fs::path wrong_key_config() const { return m_dir / "ssh_config_wrong_key"; }
    fs::path dir() const { return m_dir; }

private:
    fs::path m_dir;
    std::optional<platform::process::Child> m_child;
    std::string m_error;
    std::uint16_t m_port = 0;
};

}  // namespace tunnel_test
