// zentrova: the development CLI. It keeps its state in the state directory
// and configuration file it shares with the desktop companion, and runs the
// development Gateway as its "service": a background process in a process
// group of its own, bound to 127.0.0.1 on the configured port, recorded in a
// pid file so that it can always be found and stopped.
//
// The service's definition lives in dev-gateway/service.json: which runtime
// runs the Gateway ("node" is the development Gateway program itself; "bun"
// and "standalone" run it through the given runtime executable as
// `<runtime> gateway run --port N`), its revision (new at every install) and
// whether it is installed at all ({"installed": false} is a machine where
// the service was never set up). Without the file the development Gateway is
// installed as the service. The Chrome extension's setup state is kept in
// dev-gateway/chrome-extension.json, the setup steps' in the same directory.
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "profiles/gateway_config.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* k_version = "0.1.0-dev";
// The lowest-ranked source of the port: it holds only while neither gateway.port in the
// configuration nor the port in service.json names another.
constexpr int k_default_port = 18789;

// The installed Gateway service.
struct Service {
    // These defaults describe a machine without service.json. load_service uses the same values
    // for keys missing from the file, so the two sets have to change together.
    bool installed = true;
    std::string runtime = "node";
    // gateway_command chooses the command by the presence of this path, not by the runtime's name,
    // so a leftover path would still be run. install_gateway clears it for "node".
    std::optional<std::string> runtime_path;  // absent for "node"
    std::string revision = "dev-initial";
    // Absent means the service follows the configuration's port. When set it wins over the
    // configuration, and a reinstall without --port carries it over.
    std::optional<int> port;
    bool allow_unconfigured = false;
};

// What one invocation knows about the machine: the directories, the effective port, the
// credentials from the configuration and the service's definition. load_setup fills it once, and
// the commands read the port from here, so the probe, the started process and the printed
// addresses agree.
struct Setup {
    fs::path state_dir;
    int port = k_default_port;
    std::optional<std::string> token;
    std::optional<std::string> password;
    Service service;

    fs::path dir() const { return state_dir / "dev-gateway"; }
    fs::path pid_file() const { return dir() / "gateway.pid"; }
    fs::path log_file() const { return dir() / "gateway.log"; }
    fs::path service_file() const { return dir() / "service.json"; }
    fs::path chrome_file() const { return dir() / "chrome-extension.json"; }
};

// Ends the process from wherever it is called. std::exit does not unwind the stack, so destructors
// of the callers' locals do not run. Code 1 is a failure while working; node_run passes 2 for
// missing arguments, the same status as usage().
[[noreturn]] void die(const std::string& sentence, int code = 1) {
    std::cerr << "zentrova: " << sentence << "\n";
    std::exit(code);
}

std::string read_text(const fs::path& path);

// Only JSON integers pass: 18789 does, while "18789" and 18789.0 do not. The type test comes first
// because get would throw on a string.
bool valid_port(const json& value) {
    return value.is_number_integer() && value.get<long long>() >= 1 && value.get<long long>() <= 65535;
}

// Lays service.json over the defaults in setup. It needs state_dir to be set already, since the
// file's path is derived from it, and a port found here replaces the one load_setup took from the
// configuration.
void load_service(Setup& setup) {
    const auto path = setup.service_file();
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // either. Broken JSON and a valid document of another kind, such as an array, therefore end in
    // the same message below.
    const json doc = json::parse(read_text(path), nullptr, false);
    if (!doc.is_object()) die(path.string() + " is not a JSON object.");
    Service& service = setup.service;
    service.installed = doc.value("installed", true);
    service.runtime = doc.value("runtime", std::string("node"));
    if (doc.contains("runtimePath") && doc["runtimePath"].is_string())
        service.runtime_path = doc["runtimePath"].get<std::string>();
    service.revision = doc.value("revision", std::string("dev-initial"));
    if (doc.contains("port")) {
        if (!valid_port(doc["port"])) die(path.string() + ": port must be a port number between 1 and 65535.");
        service.port = doc["port"].get<int>();
        setup.port = *service.port;
    }
    service.allow_unconfigured = doc.value("allowUnconfigured", false);
}

// Builds the setup in rising order of precedence: built-in defaults, then the configuration, then
// service.json. With gateway.port 20000 and a service port of 21000 the result is 21000; without
// the service's port it is 20000. A configuration that cannot be read ends the program here.
Setup load_setup() {
    Setup setup;
    auto state = zentrova_desktop::gateway_config::default_state_dir();
    if (!state) die(state.error().message);
    setup.state_dir = *state;
    auto path = zentrova_desktop::gateway_config::resolve_config_path();
    if (!path) die(path.error().message);
    auto doc = zentrova_desktop::gateway_config::read_config_file(*path);
    if (!doc) die(doc.error().message);
    // The outer result reports a failed read, the inner one whether there is a document at all.
    // Without a document the default port stays and no token or password is set.
    if (*doc) {
        const json& root = **doc;
        const auto port = json::json_pointer("/gateway/port");
        // A lookup by JSON pointer answers false when a parent such as "gateway" is missing, so
        // the levels above need no tests of their own.
        if (root.contains(port)) {
            const json& value = root[port];
            if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 65535)
                die("gateway.port in the configuration must be a port number between 1 and 65535.");
            setup.port = value.get<int>();
        }
        const auto token = json::json_pointer("/gateway/auth/token");
        // A token that is not a string is treated as absent, unlike a bad port, which stops the
        // program.
        if (root.contains(token) && root[token].is_string()) setup.token = root[token].get<std::string>();
        const auto password = json::json_pointer("/gateway/auth/password");
        if (root.contains(password) && root[password].is_string()) setup.password = root[password].get<std::string>();
    }
    // Has to come last: it reads from state_dir and must be able to override the configuration's
    // port.
    load_service(setup);
    return setup;
}

// Gives an empty string for a file that cannot be opened, the same as for an empty one, and
// callers rely on that instead of an error. It reads to the end of the stream without asking for a
// size, which matters for /proc files, since those report a size of zero.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<pid_t> read_pid(const Setup& setup) {
    const std::string text = read_text(setup.pid_file());
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Values of 1 and below are refused because stop_gateway negates the pid to signal a group:
    // kill(-1) would reach every process the user may signal, and kill(0) the CLI's own group.
    // Text without a leading number leaves end at the start and is refused too, which covers a
    // missing file.
    if (value <= 1 || end == text.c_str()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The pid is the development Gateway's while that process lives and runs
// our Gateway program (a recycled pid belongs to somebody else).
bool is_our_gateway(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The second field of stat is the program's name in parentheses, and that name may itself
    // contain spaces or parentheses, so the last ')' is the reliable mark. In "4242 (name) S 1"
    // the state letter stands two characters after it. A zombie, state Z, counts as gone although
    // its pid still exists.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so argv[0] ends at the first one. Only
    // the file name is compared, so the same program started from another directory is still
    // recognised.
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    return fs::path(argv0).filename() == fs::path(ZENTROVA_DEV_GATEWAY).filename() && !argv0.empty();
}

// The pid file alone proves nothing, as it can outlive its process. Commands that report on or
// signal the Gateway go through this check, so a stale file reads as "not running".
std::optional<pid_t> running_pid(const Setup& setup) {
    auto pid = read_pid(setup);
    if (pid && is_our_gateway(*pid)) return pid;
    return std::nullopt;
}

// Asks the Gateway's health page; an empty answer means healthy.
std::optional<std::string> health_problem(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    // Two seconds for each blocking send or receive, so a process that accepts the connection and
    // then stays silent cannot hang the CLI. On Linux the send timeout bounds connect as well.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The message is put together before the socket is closed, because close may overwrite
        // errno.
        const std::string problem = "connect " + std::string(std::strerror(errno)) + " 127.0.0.1:" + std::to_string(port);
        ::close(fd);
        return problem;
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[256];
    // One read of up to 256 bytes is enough, since only the status line at the start of the answer
    // is examined. A timeout, an error or a closed connection leaves head empty and ends in the
    // last message below.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string head = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    if (head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0) return std::nullopt;
    return "The process on port " + std::to_string(port) + " is not a development Gateway.";
}

// The one place where the service's command line is made. start_gateway runs it, status shows it
// and definition_digest hashes it, so a change here also changes the pin that callers hold. The
// first element is passed to execv, which does not search PATH.
std::vector<std::string> gateway_command(const Setup& setup) {
    if (setup.service.runtime_path) {
        std::vector<std::string> args{*setup.service.runtime_path, "gateway", "run", "--port", std::to_string(setup.port)};
        if (setup.service.allow_unconfigured) args.emplace_back("--allow-unconfigured");
        return args;
    }
    std::vector<std::string> args{ZENTROVA_DEV_GATEWAY, "--port", std::to_string(setup.port), "--dashboard"};
    if (setup.service.allow_unconfigured) args.emplace_back("--allow-unconfigured");
    return args;
}

// What pins the service definition: a digest of the command it runs.
std::optional<std::string> definition_digest(const Setup& setup) {
    if (!setup.service.installed) return std::nullopt;
    std::string joined;
    // The NUL after each argument keeps the boundaries in the digest: "ab","c" and "a","bc" would
    // otherwise join to the same text. The port is one of the arguments, so changing it changes
    // the digest, while the revision is not covered and is compared separately.
    for (const auto& arg : gateway_command(setup)) joined += arg + '\0';
    return "sha256:" + platform::crypto::sha256_hex(joined);
}

// Writes the document compactly on a single line to standard output; problems meant for a person
// go to standard error, so the output stays parseable.
void print(const json& doc) { std::cout << doc.dump() << "\n"; }

// The socket inodes listening on the TCP port, then the processes of ours
// that hold them.
json port_listeners(int port, bool& busy) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_text(table));
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            // State 0A is a listening socket; established connections on the same port are passed
            // over.
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
        }
    }
    busy = !inodes.empty();
    json listeners = json::array();
    if (inodes.empty()) return listeners;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories with purely numeric names are processes; /proc also holds entries such
        // as "net" and "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        // With an error code, a directory that may not be opened, or whose process has just ended,
        // gives an empty loop instead of an exception.
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd.path(), link_ec).string();
            if (link_ec || target.rfind("socket:[", 0) != 0) continue;
            // A socket's link reads "socket:[12345]". Eight characters stand before the inode and
            // one after it, so for these 14 characters the substring has length 5 and yields
            // "12345".
            if (!inodes.count(target.substr(8, target.size() - 9))) continue;
            json listener = {{"pid", std::stol(name)}};
            const std::string stat = read_text(entry.path() / "stat");
            const auto close = stat.rfind(") ");
            if (close != std::string::npos) {
                std::istringstream rest(stat.substr(close + 2));
                std::string state;
                long ppid = 0;
                if (rest >> state >> ppid) listener["ppid"] = ppid;
            }
            listeners.push_back(listener);
            // One matching descriptor is enough: a process that holds several sockets on the port
            // is listed once.
            break;
        }
    }
    return listeners;
}

json status_document(const Setup& setup, bool deep) {
    // A service that is not installed is reported as stopped without looking at the pid file, even
    // if a process is still recorded there.
    const auto pid = setup.service.installed ? running_pid(setup) : std::nullopt;
    json service = {{"label", "zentrova-dev-gateway"},
                    {"loaded", setup.service.installed},
                    {"runtime", {{"status", pid ? "running" : "stopped"}}}};
    if (setup.service.installed) service["command"] = {{"programArguments", gateway_command(setup)}};
    if (pid) service["runtime"]["pid"] = *pid;
    json doc = {{"service", service}, {"gateway", {{"port", setup.port}, {"bind", "127.0.0.1"}}}};
    // The probe runs only for the plain status. deep_status_document makes its own, so that
    // --no-probe can suppress it, and it also replaces the port entry set below with one based on
    // the actual listeners.
    if (pid && !deep) {
        const auto problem = health_problem(setup.port);
        doc["rpc"] = problem ? json{{"ok", false}, {"error", *problem}} : json{{"ok", true}};
    }
    if (deep) doc["port"] = {{"port", setup.port}, {"status", pid ? "busy" : "free"}};
    return doc;
}

// The deep status: what the service runs, its runtime pin, whether its
// definition may be replaced, and (unless told not to probe) whether the
// Gateway answers.
json deep_status_document(const Setup& setup, bool probe) {
    json doc = status_document(setup, true);
    json& service = doc["service"];
    service["targetRole"] = "target";
    service["definitionMutation"] = "writable";
    service["launcherOverridden"] = false;
    service["revision"] = setup.service.revision;
    // The revision and definition given here are what install_gateway compares with
    // --expected-runtime-pin, so a caller can hand them back unchanged. The definition stays null
    // while the service is not installed, and the install check expects null in that case.
    json intent = {{"status", "known"}, {"revision", setup.service.revision}, {"definition", nullptr}};
    if (auto definition = definition_digest(setup)) intent["definition"] = *definition;
    if (setup.service.installed)
        intent["pin"] = {{"runtime", setup.service.runtime},
                         {"path", setup.service.runtime_path.value_or(ZENTROVA_DEV_GATEWAY)}};
    service["runtimeIntent"] = intent;
    doc["config"] = {{"mismatch", false}, {"daemon", {{"path", fs::absolute(setup.service_file()).string()}}}};
    bool busy = false;
    json listeners = port_listeners(setup.port, busy);
    doc["port"] = {{"port", setup.port}, {"status", busy ? "busy" : "free"}, {"listeners", listeners}};
    // Without a running process there is no "rpc" entry at all, so its absence means "not asked"
    // and not "failed".
    if (probe && service["runtime"].contains("pid")) {
        const auto problem = health_problem(setup.port);
        doc["rpc"] = problem ? json{{"ok", false}, {"error", *problem}} : json{{"ok", true}};
    }
    return doc;
}

void write_pid(const Setup& setup, pid_t pid) {
    if (auto written = platform::fs::write_file_atomic(setup.pid_file(), std::to_string(pid) + "\n"); !written)
        die("Could not record the development Gateway's pid: " + written.error().message);
}

std::string log_tail(const Setup& setup) {
    std::string text = read_text(setup.log_file());
    // Keeps the last 2000 bytes: from a log of 5000 the text starts at byte 3000, possibly in the
    // middle of a line. Enough for the cause of a failed start without flooding the answer.
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Starts the Gateway in a session (and so a process group) of its own,
// detached from our streams, and waits until it answers.
json start_gateway(const Setup& setup) {
    if (!setup.service.installed)
        return {{"ok", false}, {"error", "The Gateway service is not installed. Install it with `zentrova gateway install`."}};
    // An already running Gateway counts as success, which makes start repeatable. It is found by
    // its pid file, and its answer on the port is not checked here.
    if (running_pid(setup)) return {{"ok", true}, {"message", "Gateway is already running."}};
    if (std::string(ZENTROVA_DEV_GATEWAY).empty())
        return {{"ok", false}, {"error", "The development Gateway was not built; configure the build with tests."}};
    std::error_code ec;
    fs::create_directories(setup.dir(), ec);
    if (ec) return {{"ok", false}, {"error", "Could not create " + setup.dir().string() + ": " + ec.message()}};
    const auto args = gateway_command(setup);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must stay alive and unchanged until the
    // child has called execv.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Truncating the log at each start means that log_tail shows only output of this attempt. Both
    // descriptors are close-on-exec, but the copies dup2 makes for 0, 1 and 2 in the child are
    // not, so those survive the exec.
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
        // Reached only if execv failed. _Exit leaves without running exit handlers or flushing
        // stream buffers inherited from the parent, which could otherwise appear twice. The parent
        // notices the end through waitpid.
        std::_Exit(127);
    }
    ::close(log);
    ::close(null_in);
    // Recorded before the wait, so that another command can already find the process while it is
    // starting up.
    write_pid(setup, pid);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child's exit is checked before the port is probed, so a Gateway that fails at once
        // is reported within a pass or so, with the end of its log, and not after the full 15
        // seconds. Its pid file goes too, as the pid may be reused.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            fs::remove(setup.pid_file(), ec);
            const std::string tail = log_tail(setup);
            return {{"ok", false},
                    {"error", "The development Gateway exited at once" + (tail.empty() ? "." : ": " + tail)}};
        }
        // An empty result from health_problem means a healthy answer. Until the Gateway listens,
        // the refused connections are expected and simply lead to the next try 100 ms later.
        if (!health_problem(setup.port)) return {{"ok", true}, {"message", "Gateway started."}};
        std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid, SIGKILL);
    fs::remove(setup.pid_file(), ec);
    return {{"ok", false}, {"error", "The development Gateway did not answer on port " + std::to_string(setup.port) + "."}};
}

// Signals the whole group through the negated pid, which works because start_gateway's child
// called setsid and so leads a group with its own pid as the number. SIGTERM gets 10 seconds, then
// SIGKILL another 5.
json stop_gateway(const Setup& setup) {
    std::error_code ec;
    const auto pid = running_pid(setup);
    if (!pid) {
        // Clears a stale record and still reports success, so that restart and a forced install
        // can go on when nothing was running.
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
    // The pid file is kept in this case, so a later stop can still find the process. It is removed
    // only once the Gateway is gone.
    if (is_our_gateway(*pid)) return {{"ok", false}, {"error", "The development Gateway did not stop."}};
    fs::remove(setup.pid_file(), ec);
    return {{"ok", true}, {"message", "Gateway stopped."}};
}

json dashboard_document(const Setup& setup) {
    // Needs both a recorded process of ours and a healthy answer, so a Gateway that is still
    // starting up counts as not running.
    if (!running_pid(setup) || health_problem(setup.port))
        return {{"ok", false},
                {"reason", "The development Gateway is not running. Start it with `zentrova gateway start`."}};
    // The token is added to "url" only, in the fragment, which browsers do not send with the
    // request. "browserUrl" stays without it and is the address main prints on a terminal.
    const std::string base = "http://127.0.0.1:" + std::to_string(setup.port) + "/";
    json doc = {{"ok", true},
                {"url", setup.token ? base + "#token=" + *setup.token : base},
                {"browserUrl", base},
                {"wsUrl", "ws://127.0.0.1:" + std::to_string(setup.port)}};
    if (setup.password) doc["gatewayPassword"] = *setup.password;
    return doc;
}

// The fallback stands for a file that was never written. A file that exists but does not parse
// ends the program, so damaged state is not mistaken for an empty list.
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

int answer_command(const json& doc, bool as_json);

// The value after `name`, when there is one.
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
    // Stops one short of the end, so an option given as the last word has no value and reads as
    // absent. The first occurrence wins, and the value is returned as it stands.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

json failure(const std::string& sentence) { return {{"ok", false}, {"error", sentence}}; }

// Optional members are left out when empty, not written as null, and load_service reads a missing
// key as "not set". Every member of Service has to be written here, or it falls back to its
// default at the next run.
void save_service(const Setup& setup, const Service& service) {
    std::error_code ec;
    fs::create_directories(setup.dir(), ec);
    json doc = {{"installed", service.installed},
                {"runtime", service.runtime},
                {"revision", service.revision},
                {"allowUnconfigured", service.allow_unconfigured}};
    if (service.runtime_path) doc["runtimePath"] = *service.runtime_path;
    if (service.port) doc["port"] = *service.port;
    if (auto written = platform::fs::write_file_atomic(setup.service_file(), doc.dump(2) + "\n"); !written)
        die("Could not record the Gateway service: " + written.error().message);
}

// Reinstalls the service on the given runtime and starts it. The caller's
// pin must still be the service's: a definition that changed since the
// caller looked is never replaced.
json install_gateway(Setup setup, const std::vector<std::string>& args) {
    // All checks on the arguments come before stop_gateway, so a refused install leaves the
    // running Gateway and its definition untouched. setup is taken by value because it is switched
    // to the new definition halfway through.
    const auto runtime = option(args, "--runtime").value_or("node");
    if (runtime != "node" && runtime != "bun" && runtime != "standalone")
        return failure("Unknown runtime \"" + runtime + "\"; use node, bun or standalone.");
    const auto path = option(args, "--runtime-path");
    if (runtime != "node" && !path) return failure("--runtime-path is required for the " + runtime + " runtime.");
    if (path) {
        struct stat st {};
        // execv needs the file itself, so a relative path, a directory or a file without execute
        // permission is refused now and not at the start, when the old service would already be
        // stopped.
        if (!fs::path(*path).is_absolute() || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(path->c_str(), X_OK) != 0)
            return failure("The runtime " + *path + " is not an executable file.");
    }
    if (setup.service.installed && !has(args, "--force"))
        return failure("The Gateway service is installed already; reinstall it with --force.");
    if (auto expected = option(args, "--expected-runtime-pin")) {
        const json pin = json::parse(*expected, nullptr, false);
        if (!pin.is_object() || !pin.contains("revision") || !pin["revision"].is_string() || !pin.contains("definition"))
            return failure("--expected-runtime-pin must be a JSON object with revision and definition.");
        const auto definition = definition_digest(setup);
        // Null stands for "not installed", matching what the deep status reports, so a first
        // install can be pinned as well. Revision and definition must both agree: either one alone
        // can change without the other.
        const json current_definition = definition ? json(*definition) : json(nullptr);
        if (pin["revision"] != setup.service.revision || pin["definition"] != current_definition)
            return failure("The Gateway runtime pin changed; check `zentrova gateway status --deep` and retry.");
    }
    // Starts from the current definition so that the port survives a reinstall without --port. The
    // other members are set anew below.
    Service next = setup.service;
    if (auto port = option(args, "--port")) {
        char* end = nullptr;
        const long value = std::strtol(port->c_str(), &end, 10);
        // Requires the whole word to be a number: "80x" leaves end at the "x" and is refused. The
        // empty word needs its own test, because there end already points at the terminating NUL.
        if (port->empty() || *end != '\0' || value < 1 || value > 65535)
            return failure("--port must be a port number between 1 and 65535.");
        next.port = static_cast<int>(value);
    }
    next.installed = true;
    next.runtime = runtime;
    next.runtime_path = runtime == "node" ? std::optional<std::string>() : path;
    next.allow_unconfigured = has(args, "--allow-unconfigured");
    // A fresh revision even when nothing else changed, so a pin taken before this install no
    // longer matches after it.
    next.revision = "rev-" + platform::crypto::uuid_v4().substr(0, 8);
    if (setup.service.installed) {
        // Stops the old process while setup still holds the old definition. If it does not stop,
        // nothing is written and the old service stays recorded.
        json stopped = stop_gateway(setup);
        if (!stopped.value("ok", false)) return stopped;
    }
    // Saved before the start, so if the Gateway then fails to come up the new definition remains
    // and `gateway start` can try it again.
    save_service(setup, next);
    setup.service = next;
    if (next.port) setup.port = *next.port;
    json started = start_gateway(setup);
    if (!started.value("ok", false)) return started;
    return {{"ok", true},
            {"message", "Gateway service installed on the " + runtime + " runtime."},
            {"revision", next.revision},
            {"programArguments", gateway_command(setup)}};
}

// The service's own process: the development Gateway, whatever runtime
// started it.
[[noreturn]] void run_gateway(const Setup& setup, const std::vector<std::string>& args) {
    if (std::string(ZENTROVA_DEV_GATEWAY).empty()) die("The development Gateway was not built.");
    // The --port on the command line wins over the setup's. gateway_command passes it to a runtime
    // explicitly, so the process keeps the port that start_gateway is probing.
    const std::string port = option(args, "--port").value_or(std::to_string(setup.port));
    std::vector<std::string> command{ZENTROVA_DEV_GATEWAY, "--port", port, "--dashboard"};
    std::vector<char*> argv;
    // execv replaces this process and keeps its pid. Afterwards argv[0] is the development
    // Gateway's, which is what is_our_gateway looks for, and the line after the call is reached
    // only when the exec failed.
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    die(std::string("Could not run the development Gateway: ") + std::strerror(errno));
}

int setup_command(const Setup& setup, const std::vector<std::string>& args, bool as_json) {
    std::error_code ec;
    fs::create_directories(setup.dir(), ec);
    if (ec) die("Could not create " + setup.dir().string() + ": " + ec.message());
    // Takes precedence over --baseline: when both are given only the launcher is recorded. The
    // launcher must exist, but it is not tested for being executable.
    if (auto launcher = option(args, "--terminal-path")) {
        if (!fs::path(*launcher).is_absolute() || !fs::exists(*launcher))
            die("--terminal-path needs the absolute path of an existing launcher.");
        const json doc = {{"launcher", *launcher}, {"directory", fs::path(*launcher).parent_path().string()}};
        if (auto written = platform::fs::write_file_atomic(setup.dir() / "terminal-path.json", doc.dump() + "\n");
            !written)
            die("Could not record the terminal PATH: " + written.error().message);
        std::cout << "Terminals now find zentrova in " << doc["directory"].get<std::string>() << ".\n";
        return 0;
    }
    if (has(args, "--baseline")) {
        const json doc = {{"ok", true}, {"stateDir", setup.state_dir.string()}};
        if (auto written = platform::fs::write_file_atomic(setup.dir() / "baseline.json", doc.dump() + "\n"); !written)
            die("Could not record the baseline setup: " + written.error().message);
        return answer_command(json{{"ok", true}, {"message", "Baseline setup done."}, {"stateDir", setup.state_dir.string()}},
                              as_json);
    }
    std::cerr << "zentrova: setup needs --terminal-path <launcher> or --baseline\n";
    return 2;
}

// The Chrome extension's setup, as far as a development CLI can take it:
// its state is recorded, no browser is driven.
int browser_extension_setup(const Setup& setup, const std::vector<std::string>& args, bool as_json) {
    const auto action = option(args, "--action").value_or("");
    if (action != "inspect" && action != "install" && action != "verify") {
        std::cerr << "zentrova: --action must be inspect, install or verify\n";
        return 2;
    }
    // Checked before any state is read or written, so a malformed value has no side effects. Zero
    // is allowed, and 600000 is ten minutes.
    if (auto wait = option(args, "--wait-ms")) {
        char* end = nullptr;
        const long value = std::strtol(wait->c_str(), &end, 10);
        if (wait->empty() || *end != '\0' || value < 0 || value > 600000) {
            std::cerr << "zentrova: --wait-ms must be a number of milliseconds up to 600000\n";
            return 2;
        }
    }
    json state = stored_list(setup, "chrome-extension.json", json{{"installed", false}, {"verified", false}});
    if (!state.is_object()) die(setup.chrome_file().string() + " is not a JSON object.");
    bool installed = state.value("installed", false);
    bool verified = state.value("verified", false);
    json answer = {{"ok", true}, {"action", action}};
    if (action == "install") {
        // A new install has to be verified again, so install after a successful verify goes from
        // installed and verified back to installed only.
        installed = true;
        verified = false;
    } else if (action == "verify") {
        // Verification succeeds exactly when an install is recorded, which keeps the state
        // "verified but not installed" from being stored by this action.
        verified = installed;
        if (!installed) {
            answer["ok"] = false;
            answer["error"] = "The Chrome extension is not installed. Run the install action first.";
        }
    }
    if (action != "inspect") {
        std::error_code ec;
        fs::create_directories(setup.dir(), ec);
        const json next = {{"installed", installed}, {"verified", verified}};
        if (auto written = platform::fs::write_file_atomic(setup.chrome_file(), next.dump() + "\n"); !written)
            die("Could not record the Chrome extension: " + written.error().message);
    }
    answer["installed"] = installed;
    answer["verified"] = verified;
    // The JSON form exits with 0 even when the answer's "ok" is false, so callers have to read
    // that field.
    if (as_json) {
        print(answer);
        return 0;
    }
    std::cout << "Chrome extension: " << (verified ? "verified" : installed ? "installed" : "not installed") << "\n";
    return 0;
}

int usage();

// "config file" and "config get KEY": the configuration file the CLI works
// with, and one of its values by its dotted key.
int config_command(const std::vector<std::string>& args) {
    const bool as_json = has(args, "--json");
    auto path = zentrova_desktop::gateway_config::resolve_config_path();
    if (!path) die(path.error().message);
    const fs::path absolute = fs::absolute(*path);
    if (args.size() >= 2 && args[1] == "file") {
        if (as_json) {
            print(json{{"path", absolute.string()}});
        } else {
            std::cout << absolute.string() << "\n";
        }
        return 0;
    }
    if (args.size() >= 3 && args[1] == "get") {
        const std::string& key = args[2];
        // Under --json the refusal goes to standard output as an object and also to standard error
        // as a sentence. The exit status is 1 in both forms.
        const auto refuse = [&](const std::string& message) {
            if (as_json) print(json{{"ok", false}, {"error", {{"message", message}}}});
            std::cerr << "zentrova: " << message << "\n";
            return 1;
        };
        std::string pointer;
        // Turns the dotted key into a JSON pointer. For "gateway.port" the first pass takes
        // "gateway" and moves start to 8, the second takes "port" and moves it to 13, past the
        // length of 12, giving "/gateway/port". The `<=` allows one more pass after a trailing
        // dot, so "gateway." yields an empty part and is refused, as is an empty key.
        for (std::size_t start = 0; start <= key.size();) {
            // Without a further dot find returns npos, and the minimum turns that into the end of
            // the key.
            const auto dot = std::min(key.find('.', start), key.size());
            const std::string part = key.substr(start, dot - start);
            if (part.empty()) return refuse("Invalid config path: " + key + ".");
            pointer += "/" + part;
            start = dot + 1;
        }
        auto doc = zentrova_desktop::gateway_config::read_config_file(absolute);
        if (!doc) return refuse(doc.error().message);
        const json::json_pointer at(pointer);
        // A configuration that does not exist and one without the key get the same answer.
        if (!*doc || !(*doc)->contains(at)) return refuse("Config path is valid but unset: " + key + ".");
        const json& value = (**doc)[at];
        if (as_json) {
            print(value);
        } else {
            // Strings are printed without quotes for use in a shell; other values, objects
            // included, appear as JSON. With --json a string keeps its quotes.
            std::cout << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
        }
        return 0;
    }
    return usage();
}

// "node run": a stand-in for the desktop-sharing node. It announces the
// Gateway it would serve and stays until its parent closes its standard
// input ("--parent-stdin") or a signal ends it; it shares nothing.
int node_run(const std::vector<std::string>& args) {
    const auto host = option(args, "--host");
    const auto port = option(args, "--port");
    if (!host || !port) die("node run needs --host and --port.", 2);
    const std::string scheme = has(args, "--tls") ? "wss" : "ws";
    // Ends with std::endl because standard output is buffered when it is a pipe, and a parent
    // waiting for this line would not see it otherwise.
    std::cout << "Desktop node for " << scheme << "://" << *host << ":" << *port
              << option(args, "--context-path").value_or("/") << " is ready (development CLI; nothing is shared)."
              << std::endl;
    if (!has(args, "--parent-stdin")) {
        // pause returns after a handled signal, hence the loop. With no handler installed here, a
        // terminating signal ends the process directly and the closing message is not printed.
        for (;;) ::pause();
    }
    char buffer[256];
    // The input's content is discarded; only its end matters. read gives 0 once the parent has
    // closed its side and -1 on an error, and both end the wait.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    std::cout << "Desktop node stopped." << std::endl;
    return 0;
}

int usage() {
    std::cerr << "usage: zentrova --version\n"
                 "       zentrova gateway status|start|stop|restart [--json] [--force] [--deep] [--no-probe]\n"
                 "       zentrova gateway install [--force] [--json] [--runtime node|bun|standalone]\n"
                 "                [--runtime-path PATH] [--expected-runtime-pin JSON] [--port N] [--allow-unconfigured]\n"
                 "       zentrova gateway run [--port N]   (the service's own process)\n"
                 "       zentrova setup --terminal-path LAUNCHER | --baseline [--json]\n"
                 "       zentrova browser extension setup --action inspect|install|verify [--json] [--wait-ms N]\n"
                 "       zentrova dashboard [--json] [--no-open]\n"
                 "       zentrova nodes pending [--json]\n"
                 "       zentrova devices list [--json]\n"
                 "       zentrova config file [--json]\n"
                 "       zentrova config get KEY [--json]\n"
                 "       zentrova node run --host HOST --port N [--context-path PATH] [--tls|--no-tls] [--parent-stdin]\n";
    // Status 2 marks a command line that was not understood, as opposed to 1 for a command that
    // failed.
    return 2;
}

// The answer of a service command: JSON, or a sentence for a terminal.
int answer_command(const json& doc, bool as_json) {
    // With --json the exit status is 0 for a failure as well: the result lies in "ok". main
    // handles a failed install separately to return 1.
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
    // config and node run are handled before load_setup, which ends the program on a bad
    // configuration or service.json. `config file` can therefore still name the file that needs
    // repair.
    if (args[0] == "config") return config_command(args);
    if (args[0] == "node" && args.size() >= 2 && args[1] == "run") return node_run(args);
    const bool as_json = has(args, "--json");
    const Setup setup = load_setup();
    if (args[0] == "gateway" && args.size() >= 2) {
        const std::string& action = args[1];
        if (action == "status") {
            const bool deep = has(args, "--deep");
            // --no-probe matters only together with --deep; the plain status probes whenever a
            // process is running.
            const json doc = deep ? deep_status_document(setup, !has(args, "--no-probe")) : status_document(setup, false);
            if (as_json) {
                print(doc);
            } else {
                std::cout << "Development Gateway: " << doc["service"]["runtime"]["status"].get<std::string>()
                          << " on 127.0.0.1:" << setup.port << "\n";
            }
            return 0;
        }
        if (action == "start") return answer_command(start_gateway(setup), as_json);
        if (action == "install") {
            const json done = install_gateway(setup, args);
            // A failed install under --json gives the object on standard output, the sentence on
            // standard error and status 1, so a caller can rely on either.
            if (as_json && !done.value("ok", false)) {
                print(done);
                std::cerr << "zentrova: " << done.value("error", "failed") << "\n";
                return 1;
            }
            return answer_command(done, as_json);
        }
        // Does not return: it becomes the Gateway or ends the program, so no status is needed
        // here.
        if (action == "run") run_gateway(setup, args);
        if (action == "stop") return answer_command(stop_gateway(setup), as_json);
        if (action == "restart") {
            json stopped = stop_gateway(setup);
            // If the old process cannot be stopped, nothing new is started, as the port would
            // still be taken.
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
    if (args[0] == "setup") return setup_command(setup, args, as_json);
    if (args.size() >= 3 && args[0] == "browser" && args[1] == "extension" && args[2] == "setup")
        return browser_extension_setup(setup, args, as_json);
    if (args[0] == "nodes" && args.size() >= 2 && args[1] == "pending") {
        // The stored lists are printed as JSON with or without --json.
        print(stored_list(setup, "nodes-pending.json", json::array()));
        return 0;
    }
    if (args[0] == "devices" && args.size() >= 2 && args[1] == "list") {
        print(stored_list(setup, "devices.json", json{{"pending", json::array()}, {"paired", json::array()}}));
        return 0;
    }
    // Also reached by a known first word with an unknown or missing second one, such as `gateway`
    // alone. The whole command line is repeated to show what was received.
    std::cerr << "zentrova: unknown command:";
    for (const auto& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    return usage();
}
