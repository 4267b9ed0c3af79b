// zentrova: the development CLI. It keeps its state in the state directory
// and configuration file it shares with the desktop companion, and runs the
// development Gateway as its "service": a background process in a process
// group of its own, bound to 127.0.0.1 on the configured port, recorded in a
// pid file so that it can always be found and stopped.
//
// It is a development tool for the companion's own tests and for trying the
// desktop without the product's CLI; it is not the product's Gateway.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway_config.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* k_version = "0.1.0-dev";
constexpr int k_default_port = 18789;

struct Setup {
    fs::path state_dir;
    int port = k_default_port;
    std::optional<std::string> token;
    std::optional<std::string> password;

    fs::path dir() const { return state_dir / "dev-gateway"; }
    fs::path pid_file() const { return dir() / "gateway.pid"; }
    fs::path log_file() const { return dir() / "gateway.log"; }
};

[[noreturn]] void die(const std::string& sentence, int code = 1) {
    std::cerr << "zentrova: " << sentence << "\n";
    std::exit(code);
}

Setup load_setup() {
    Setup setup;
    auto state = zentrova_desktop::gateway_config::default_state_dir();
    if (!state) die(state.error().message);
    setup.state_dir = *state;
    auto path = zentrova_desktop::gateway_config::resolve_config_path();
    if (!path) die(path.error().message);
    auto doc = zentrova_desktop::gateway_config::read_config_file(*path);
    if (!doc) die(doc.error().message);
    if (*doc) {
        const json& root = **doc;
        const auto port = json::json_pointer("/gateway/port");
        if (root.contains(port)) {
            const json& value = root[port];
            if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 65535)
                die("gateway.port in the configuration must be a port number between 1 and 65535.");
            setup.port = value.get<int>();
        }
        const auto token = json::json_pointer("/gateway/auth/token");
        if (root.contains(token) && root[token].is_string()) setup.token = root[token].get<std::string>();
        const auto password = json::json_pointer("/gateway/auth/password");
        if (root.contains(password) && root[password].is_string()) setup.password = root[password].get<std::string>();
    }
    return setup;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<pid_t> read_pid(const Setup& setup) {
    const std::string text = read_text(setup.pid_file());
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (value <= 1 || end == text.c_str()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The pid is the development Gateway's while that process lives and runs
// our Gateway program (a recycled pid belongs to somebody else).
bool is_our_gateway(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    return fs::path(argv0).filename() == fs::path(ZENTROVA_DEV_GATEWAY).filename() && !argv0.empty();
}

std::optional<pid_t> running_pid(const Setup& setup) {
    auto pid = read_pid(setup);
    if (pid && is_our_gateway(*pid)) return pid;
    return std::nullopt;
}

// Asks the Gateway's health page; an empty answer means healthy.
std::optional<std::string> health_problem(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string problem = "connect " + std::string(std::strerror(errno)) + " 127.0.0.1:" + std::to_string(port);
        ::close(fd);
        return problem;
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string head = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    if (head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0) return std::nullopt;
    return "The process on port " + std::to_string(port) + " is not a development Gateway.";
}

std::vector<std::string> gateway_command(const Setup& setup) {
    return {ZENTROVA_DEV_GATEWAY, "--port", std::to_string(setup.port), "--dashboard"};
}

void print(const json& doc) { std::cout << doc.dump() << "\n"; }

json status_document(const Setup& setup, bool deep) {
    const auto pid = running_pid(setup);
    json service = {{"label", "zentrova-dev-gateway"},
                    {"loaded", true},
                    {"command", {{"programArguments", gateway_command(setup)}}},
                    {"runtime", {{"status", pid ? "running" : "stopped"}}}};
    if (pid) service["runtime"]["pid"] = *pid;
    json doc = {{"service", service}, {"gateway", {{"port", setup.port}, {"bind", "127.0.0.1"}}}};
    if (pid) {
        const auto problem = health_problem(setup.port);
        doc["rpc"] = problem ? json{{"ok", false}, {"error", *problem}} : json{{"ok", true}};
    }
    if (deep) doc["port"] = {{"port", setup.port}, {"status", pid ? "busy" : "free"}};
    return doc;
}

void write_pid(const Setup& setup, pid_t pid) {
    if (auto written = platform::fs::write_file_atomic(setup.pid_file(), std::to_string(pid) + "\n"); !written)
        die("Could not record the development Gateway's pid: " + written.error().message);
}

std::string log_tail(const Setup& setup) {
    std::string text = read_text(setup.log_file());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Starts the Gateway in a session (and so a process group) of its own,
// detached from our streams, and waits until it answers.
json start_gateway(const Setup& setup) {
    if (running_pid(setup)) return {{"ok", true}, {"message", "Gateway is already running."}};
    if (std::string(ZENTROVA_DEV_GATEWAY).empty())
        return {{"ok", false}, {"error", "The development Gateway was not built; configure the build with tests."}};
    std::error_code ec;
    fs::create_directories(setup.dir(), ec);
    if (ec) return {{"ok", false}, {"error", "Could not create " + setup.dir().string() + ": " + ec.message()}};
    const auto args = gateway_command(setup);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = ::open(setup.log_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null_in < 0) return {{"ok", false}, {"error", std::string("Could not open the log: ") + std::strerror(errno)}};
    const pid_t pid = ::fork();
    if (pid < 0) return {{"ok", false}, {"error", std::string("Could not start the Gateway: ") + std::strerror(errno)}};
    if (pid == 0) {
        ::setsid();
        ::dup2(null_in, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    ::close(log);
    ::close(null_in);
    write_pid(setup, pid);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            fs::remove(setup.pid_file(), ec);
            const std::string tail = log_tail(setup);
            return {{"ok", false},
                    {"error", "The development Gateway exited at once" + (tail.empty() ? "." : ": " + tail)}};
        }
        if (!health_problem(setup.port)) return {{"ok", true}, {"message", "Gateway started."}};
        std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid, SIGKILL);
    fs::remove(setup.pid_file(), ec);
    return {{"ok", false}, {"error", "The development Gateway did not answer on port " + std::to_string(setup.port) + "."}};
}

json stop_gateway(const Setup& setup) {
    std::error_code ec;
    const auto pid = running_pid(setup);
    if (!pid) {
        fs::remove(setup.pid_file(), ec);
        return {{"ok", true}, {"message", "Gateway is not running."}};
    }
    ::kill(-*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (is_our_gateway(*pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (is_our_gateway(*pid)) {
        ::kill(-*pid, SIGKILL);
        const auto hard = std::chrono::steady_clock::now() + 5s;
        while (is_our_gateway(*pid) && std::chrono::steady_clock::now() < hard) std::this_thread::sleep_for(50ms);
    }
    if (is_our_gateway(*pid)) return {{"ok", false}, {"error", "The development Gateway did not stop."}};
    fs::remove(setup.pid_file(), ec);
    return {{"ok", true}, {"message", "Gateway stopped."}};
}

json dashboard_document(const Setup& setup) {
    if (!running_pid(setup) || health_problem(setup.port))
        return {{"ok", false},
                {"reason", "The development Gateway is not running. Start it with `zentrova gateway start`."}};
    const std::string base = "http://127.0.0.1:" + std::to_string(setup.port) + "/";
    json doc = {{"ok", true},
                {"url", setup.token ? base + "#token=" + *setup.token : base},
                {"browserUrl", base},
                {"wsUrl", "ws://127.0.0.1:" + std::to_string(setup.port)}};
    if (setup.password) doc["gatewayPassword"] = *setup.password;
    return doc;
}

json stored_list(const Setup& setup, const std::string& name, json fallback) {
    const auto path = setup.dir() / name;
    if (!fs::exists(path)) return fallback;
    auto doc = json::parse(read_text(path), nullptr, false);
    if (doc.is_discarded()) die(path.string() + " is not valid JSON.");
    return doc;
}

bool has(const std::vector<std::string>& args, const std::string& word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

int usage() {
    std::cerr << "usage: zentrova --version\n"
                 "       zentrova gateway status|start|stop|restart [--json] [--force] [--deep] [--no-probe]\n"
                 "       zentrova dashboard [--json] [--no-open]\n"
                 "       zentrova nodes pending [--json]\n"
                 "       zentrova devices list [--json]\n";
    return 2;
}

// The answer of a service command: JSON, or a sentence for a terminal.
int answer_command(const json& doc, bool as_json) {
    if (as_json) {
        print(doc);
        return 0;
    }
    if (doc.value("ok", false)) {
        std::cout << doc.value("message", "Done.") << "\n";
        return 0;
    }
    std::cerr << "zentrova: " << doc.value("error", "failed") << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "Zentrova " << k_version << " (development CLI)\n";
        return 0;
    }
    const bool as_json = has(args, "--json");
    const Setup setup = load_setup();
    if (args[0] == "gateway" && args.size() >= 2) {
        const std::string& action = args[1];
        if (action == "status") {
            const json doc = status_document(setup, has(args, "--deep"));
            if (as_json) {
                print(doc);
            } else {
                std::cout << "Development Gateway: " << doc["service"]["runtime"]["status"].get<std::string>()
                          << " on 127.0.0.1:" << setup.port << "\n";
            }
            return 0;
        }
        if (action == "start") return answer_command(start_gateway(setup), as_json);
        if (action == "stop") return answer_command(stop_gateway(setup), as_json);
        if (action == "restart") {
            json stopped = stop_gateway(setup);
            if (!stopped.value("ok", false)) return answer_command(stopped, as_json);
            return answer_command(start_gateway(setup), as_json);
        }
    }
    if (args[0] == "dashboard") {
        const json doc = dashboard_document(setup);
        if (as_json) {
            print(doc);
            return 0;
        }
        if (!doc.value("ok", false)) die(doc.value("reason", "not ready"));
        std::cout << "Dashboard: " << doc["browserUrl"].get<std::string>() << "\n";
        return 0;
    }
    if (args[0] == "nodes" && args.size() >= 2 && args[1] == "pending") {
        print(stored_list(setup, "nodes-pending.json", json::array()));
        return 0;
    }
    if (args[0] == "devices" && args.size() >= 2 && args[1] == "list") {
        print(stored_list(setup, "devices.json", json{{"pending", json::array()}, {"paired", json::array()}}));
        return 0;
    }
    std::cerr << "zentrova: unknown command:";
    for (const auto& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    return usage();
}
