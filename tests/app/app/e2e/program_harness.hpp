// The desktop program under test, started as a user would start it, with its
// test control socket (ZENTROVA_TEST_CONTROL) and its standard error in a
// file. PROGRAM_UNDER_TEST names the binary. PROGRAM_CPUS in `env` (a list
// as taskset takes it) narrows the processors it may use from its start.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "test_files.hpp"

namespace app_test {

using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

class Program {
public:
    using json = nlohmann::json;

    // An empty DISPLAY in `env` removes the variable instead of setting it.
    explicit Program(const std::string& name, std::vector<std::string> args = {},
                     const std::vector<std::pair<std::string, std::string>>& env = {}, bool control = true)
        : m_stderr(temp_dir() / (name + ".stderr")), m_socket(temp_dir() / (name + ".sock")) {
        platform::process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec ${PROGRAM_CPUS:+taskset -c \"$PROGRAM_CPUS\"} \"$0\" \"$@\" 2>\"$PROGRAM_STDERR\"",
                        PROGRAM_UNDER_TEST};
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.environment.set("PROGRAM_STDERR", m_stderr.string());
        if (control) command.environment.set("ZENTROVA_TEST_CONTROL", m_socket.string());
        for (const auto& [key, value] : env) {
            if (value.empty() && key == "DISPLAY") {
                command.environment.unset(key);
            } else {
                command.environment.set(key, value);
            }
        }
        command.new_process_group = true;
        auto child = platform::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
    }

    // A program a test left running goes with its whole group, so that no
    // test leaves a process behind for the next one. Refused (and harmless)
    // once the program has been waited for.
    ~Program() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_child) {
            (void)m_child->signal_group(SIGKILL);
            (void)m_child->wait();
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_child->pid(); }
    std::string stderr_text() const { return read_file(m_stderr); }

    // The exit status, or none when it did not end within the bound.
    std::optional<platform::process::ExitStatus> wait_exit(std::chrono::seconds bound = std::chrono::seconds(90)) {
        auto status = m_child->wait_for(bound);
        if (!status || !*status) return std::nullopt;
        return **status;
    }

    json request(const json& message) {
        if (m_fd < 0 && !connect()) return json{{"error", "no control connection"}};
        const std::string line = message.dump() + "\n";
        if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"error", "write"}};
        std::string reply;
        for (char c = 0;;) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 90'000) <= 0) return json{{"error", "no reply"}};
            if (::read(m_fd, &c, 1) != 1) return json{{"error", "closed"}};
            if (c == '\n') break;
            reply.push_back(c);
        }
        return json::parse(reply, nullptr, false);
    }

    json eval(const std::string& script) { return request({{"op", "eval"}, {"webview", "main"}, {"script", script}}); }

    // The main web view's address, or an empty text.
    std::string location() {
        const json value = eval("location.href").value("ok", json());
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    bool wait_for_location(const std::function<bool(const std::string&)>& wanted,
                           std::chrono::seconds bound = std::chrono::seconds(90)) {
        return wait_for([&] { return wanted(location()); }, bound);
    }

    // Until the main page has loaded from the app's own address.
    bool wait_for_app_page(std::chrono::seconds bound = std::chrono::seconds(90)) {
        const auto loaded = [&] {
            return eval("location.href + '|' + document.readyState").value("ok", json()) == "korvi://localhost/|complete";
        };
        return wait_for(loaded, bound);
    }

    bool wait_for_window(const std::function<bool(const json&)>& done,
                         std::chrono::seconds bound = std::chrono::seconds(60)) {
        return wait_for([&] { return done(request({{"op", "window"}, {"label", "main"}})); }, bound);
    }

private:
    bool connect() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_fd = fd;
                return true;
            }
            ::close(fd);
            if (auto ended = m_child->try_wait(); ended && *ended) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::filesystem::path m_stderr;
    std::filesystem::path m_socket;
    std::optional<platform::process::Child> m_child;
    int m_fd = -1;
};

// The steps of the quit sequence, in the order the program printed them.
inline std::vector<std::string> quit_steps(const std::string& text) {
    std::vector<std::string> steps;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("quit-step: ")) steps.push_back(line.substr(11));
    }
    return steps;
}

}  // namespace app_test
