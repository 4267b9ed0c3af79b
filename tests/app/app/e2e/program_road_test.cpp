// The program itself on the roads a user takes every day: a dashboard link
// while the local dashboard is shown, the signals that end a desktop program
// (with a remote Gateway over an SSH tunnel, whose ssh must not outlive it,
// neither the quit sequence nor a SIGKILL),
// and a window left alone with no tunnel to watch.
//
// OpenSSH reads the running user's own configuration whatever HOME says, so
// this binary runs in a mount namespace of its own where the system client
// configuration is the test sshd's and the user's ~/.ssh is hidden; the
// program under test inherits it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/process.hpp"
#include "program_harness.hpp"
#include "tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Before any thread starts: a private mount namespace for this process.
const bool g_private_mounts = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

using app_test::Program;
using app_test::quit_steps;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        ProcessInfo info;
        info.pid = static_cast<pid_t>(std::stoi(name));
        if (fields >> state >> info.parent >> info.group && state != 'Z') found.push_back(info);
    }
    return found;
}

// The process groups of `root`'s descendants (the groups the program made
// for its children).
std::set<pid_t> descendant_groups(pid_t root) {
    const auto processes = all_processes();
    std::set<pid_t> family{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes) {
            if (family.contains(p.parent) && family.insert(p.pid).second) grew = true;
        }
    }
    std::set<pid_t> groups;
    for (const auto& p : processes) {
        if (p.pid != root && family.contains(p.pid)) groups.insert(p.group);
    }
    return groups;
}

std::vector<pid_t> members_of(const std::set<pid_t>& groups) {
    std::vector<pid_t> left;
    for (const auto& p : all_processes()) {
        if (groups.contains(p.group)) left.push_back(p.pid);
    }
    return left;
}

std::uint16_t free_port() {
    tunnel_test::Listener probe;
    return probe.port();
}

// Nothing listens on 127.0.0.1:port: a listener can be made there (with
// address reuse, so the connections the dashboard closed do not count).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

fake_gateway::Options dashboard_gateway(std::string body) {
    return fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = {},
        .http = [body = std::move(body)](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", body};
        }};
}

// A dashboard link opened by a second start while the healthy local dashboard
// is shown brings the window forward on that dashboard: the first instance
// never passes through an offline page on the way. Without `config` no
// configuration file exists, as on a first start, where the dashboard came
// up through the automatic local setup.
void expect_dashboard_link_keeps_the_dashboard(const std::string& name, const std::optional<std::string>& config_text) {
    const auto dir = temp_dir() / name;
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    if (config_text) std::ofstream(config) << *config_text;
    fake_gateway::FakeGateway gateway(dashboard_gateway("<!doctype html><title>Dashboard</title><p>local</p>"));
    const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    const json running = {{"service", {{"loaded", true}, {"runtime", {{"status", "running"}}}}}, {"rpc", {{"ok", true}}}};
    const json dashboard = {{"ok", true}, {"url", dashboard_url}, {"wsUrl", gateway.url()},
                            {"browserUrl", dashboard_url}};
    const json scenario = {
        {"rules",
         {{{"args", {"gateway", "status", "--json"}}, {"answers", {{{"stdout", running.dump() + "\n"}}}}},
          {{"args", {"dashboard", "--json", "--no-open"}}, {"answers", {{{"stdout", dashboard.dump() + "\n"}}}}}}}};
    std::ofstream(dir / "scenario.json") << scenario.dump();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"ZENTROVA_CONFIG_PATH", config.string()},
        {"ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH},
        {"FAKE_CLI_SCENARIO", (dir / "scenario.json").string()},
        {"FAKE_CLI_RECORD", (dir / "cli-runs.jsonl").string()}};

    Program first(name + "-first", {}, env);
    ASSERT_TRUE(first.wait_for_location([&](const std::string& url) { return url == dashboard_url; }))
        << first.location() << first.stderr_text();

    Program second(name + "-second", {"zentrova://dashboard"}, env, false);
    auto second_status = second.wait_exit();
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(second_status->code(), 0) << second.stderr_text();

    // Long enough for the link's work to be done, well short of the
    // monitor's cycle, which would hide a flash by restoring the dashboard.
    std::set<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(first.location());
        std::this_thread::sleep_for(50ms);
    }
    seen.erase("");
    std::string runs;
    std::istringstream records(read_file(dir / "cli-runs.jsonl"));
    for (std::string line; std::getline(records, line);) {
        const json run = json::parse(line, nullptr, false);
        if (run.is_object()) runs += run.value("args", json::array()).dump() + "\n";
    }
    EXPECT_EQ(seen, std::set<std::string>{dashboard_url}) << "CLI runs:\n" << runs << first.stderr_text();

    first.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(first.wait_exit());
}

TEST(DesktopProgramRoad, ADashboardLinkKeepsTheHealthyLocalDashboardOnScreen) {
    expect_dashboard_link_keeps_the_dashboard("dashboard-link", R"({"gateway":{"mode":"local"}})");
}

TEST(DesktopProgramRoad, ADashboardLinkKeepsTheDashboardOfTheFirstRunSetupOnScreen) {
    expect_dashboard_link_keeps_the_dashboard("dashboard-link-first-run", std::nullopt);
}

// A remote Gateway over SSH (sshd on loopback), shown in window "main"
// through the program's tunnel; `end` then ends the program, and afterwards
// nothing of the groups the program made for its children may be left, and
// the forwarded port must be free again.
void expect_no_ssh_left_after(const std::string& name, const std::function<void(Program&)>& end) {
    if (!g_private_mounts) GTEST_SKIP() << "no private mount namespace for the SSH client's configuration";
    tunnel_test::Sshd sshd;
    ASSERT_EQ(sshd.error(), "") << "sshd on loopback is needed for this test";
    ASSERT_EQ(::mount(sshd.config().c_str(), "/etc/ssh/ssh_config", nullptr, MS_BIND, nullptr), 0)
        << "could not give the SSH client the test configuration";
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    if (const fs::path own = fs::path(user->pw_dir) / ".ssh"; fs::exists(own)) {
        ASSERT_EQ(::mount("tmpfs", own.c_str(), "tmpfs", 0, nullptr), 0);
    }

    fake_gateway::FakeGateway gateway(dashboard_gateway("<!doctype html><title>Dashboard</title><p>over SSH</p>"));
    const std::uint16_t local_port = free_port();
    const auto dir = temp_dir() / name;
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    const json document = {
        {"gateway",
         {{"mode", "remote"},
          {"remote",
           {{"url", "ws://127.0.0.1:" + std::to_string(local_port)},
            {"transport", "ssh"},
            {"sshTarget", std::string(user->pw_name) + "@127.0.0.1:" + std::to_string(sshd.port())},
            {"remotePort", gateway.port()}}}}}};
    std::ofstream(config) << document.dump();

    Program program(name, {}, {{"ZENTROVA_CONFIG_PATH", config.string()}});
    const std::string prefix = "http://127.0.0.1:" + std::to_string(local_port) + "/";
    ASSERT_TRUE(program.wait_for_location([&](const std::string& url) { return url.starts_with(prefix); }))
        << program.location() << program.stderr_text();
    const std::set<pid_t> groups = descendant_groups(program.pid());
    ASSERT_FALSE(groups.empty()) << "the tunnel's ssh is the program's child";
    ASSERT_FALSE(port_is_free(local_port));

    end(program);
    EXPECT_TRUE(wait_for([&] { return members_of(groups).empty(); }, 30s))
        << members_of(groups).size() << " process(es) of the program's groups left";
    EXPECT_TRUE(wait_for([&] { return port_is_free(local_port); }, 30s)) << "the forwarded port is still held";
}

// SIGTERM: the program runs its own quit sequence, so its ssh ends with it.
TEST(DesktopProgramRoad, SigtermRunsTheQuitSequenceAndLeavesNoSshBehind) {
    expect_no_ssh_left_after("sigterm-ssh", [](Program& program) {
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        auto status = program.wait_exit();
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(status->code(), 128 + SIGTERM) << program.stderr_text();
        const auto steps = quit_steps(program.stderr_text());
        EXPECT_FALSE(steps.empty() || steps.back() != "exit allowed") << program.stderr_text();
    });
}

// SIGKILL, as a crash: no quit sequence runs, and still the ssh the program
// started ends with it, so the next start finds the saved port free.
TEST(DesktopProgramRoad, SigkillLeavesNoSshBehind) {
    expect_no_ssh_left_after("sigkill-ssh", [](Program& program) {
        ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
        auto status = program.wait_exit();
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(status->signal(), SIGKILL);
    });
}

// A terminal's Ctrl+C and the end of the session take the same quit path.
TEST(DesktopProgramRoad, SigintAndSighupRunTheQuitSequence) {
    for (const int signal_number : {SIGINT, SIGHUP}) {
        Program program("quit-signal-" + std::to_string(signal_number), {}, {});
        ASSERT_TRUE(program.wait_for_location([](const std::string& url) { return url == "korvi://localhost/"; }))
            << program.stderr_text();
        ASSERT_EQ(::kill(program.pid(), signal_number), 0);
        auto status = program.wait_exit();
        ASSERT_TRUE(status) << "the program did not end after signal " << signal_number;
        EXPECT_EQ(status->code(), 128 + signal_number) << program.stderr_text();
        const auto steps = quit_steps(program.stderr_text());
        ASSERT_FALSE(steps.empty()) << "signal " << signal_number << " ended the program without its quit sequence";
        EXPECT_EQ(steps.front(), "begin");
        EXPECT_EQ(steps.back(), "exit allowed");
    }
}

// The app page's animations run only while someone can see them: hiding
// the window pauses every style-sheet animation and takes the brand image,
// with its own animations, out of the rendering; showing it brings both back.
TEST(DesktopProgramRoad, HidingTheWindowPausesThePageAnimations) {
    const std::vector<std::pair<std::string, std::string>> env;
    Program program("hidden-page", {}, env);
    ASSERT_TRUE(program.wait_for_location([](const std::string& url) { return url.starts_with("korvi://localhost/"); }))
        << program.stderr_text();
    const std::string probe =
        "JSON.stringify({visibility: document.visibilityState,"
        " running: document.getAnimations().filter(a => a.playState === 'running').length,"
        " mascot: getComputedStyle(document.querySelector('.brand-mark')).display,"
        " page: location.href + ' ' + document.documentElement.className})";
    const auto scene = [&] {
        const json answer = program.request({{"op", "eval"}, {"webview", "main"}, {"script", probe}});
        const json text = answer.value("ok", json());
        // An object whatever comes back: the page may be between documents.
        json scene = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
        return scene.is_object() ? scene : json::object();
    };
    json shown;
    ASSERT_TRUE(wait_for([&] { return (shown = scene()).value("mascot", "") == "block"; }, 30s)) << shown.dump();

    program.request({{"op", "hide"}, {"label", "main"}});
    json hidden;
    // The page may still be loading its script when the window hides (the app
    // page is loaded again as the local Gateway's state settles): wait for the
    // page to follow, then look at everything at once.
    wait_for(
        [&] {
            hidden = scene();
            return hidden.value("visibility", "") == "hidden" &&
                   hidden.value("page", "").find(" page-hidden") != std::string::npos;
        },
        30s);
    EXPECT_EQ(hidden.value("visibility", ""), "hidden") << hidden.dump();
    EXPECT_EQ(hidden.value("running", -1), 0) << hidden.dump();
    EXPECT_EQ(hidden.value("mascot", ""), "none") << hidden.dump();
    EXPECT_NE(hidden.value("page", "").find(" page-hidden"), std::string::npos) << hidden.dump();

    // A second start brings the window back.
    Program second("hidden-page-second", {}, env, false);
    ASSERT_TRUE(second.wait_exit()) << "the second start did not end";
    json again;
    EXPECT_TRUE(wait_for([&] { return (again = scene()).value("visibility", "") == "visible"; }, 30s))
        << again.dump();
    EXPECT_EQ(again.value("mascot", ""), "block");
    EXPECT_EQ(again.value("page", "").find(" page-hidden"), std::string::npos) << again.dump();

    program.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(program.wait_exit());
}

// The context switches of the program's thread named `comm` (the name cut
// to the 15 bytes Linux keeps), or none when no thread has that name.
std::optional<long> thread_switches(pid_t pid, const std::string& comm) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name != comm) continue;
        std::istringstream status(read_file(task.path() / "status"));
        long total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
        return total;
    }
    return std::nullopt;
}

// With no SSH tunnel the watchdog has nothing to look at and sleeps until
// one is installed, instead of waking five times a second.
TEST(DesktopProgramRoad, TheSshWatchdogSleepsWhileThereIsNoTunnel) {
    Program program("idle-watchdog", {}, {});
    ASSERT_TRUE(program.wait_for_location([](const std::string& url) { return url == "korvi://localhost/"; }))
        << program.stderr_text();
    const std::string comm = "zentrova-ssh-wa";
    std::optional<long> before;
    ASSERT_TRUE(wait_for([&] { return (before = thread_switches(program.pid(), comm)).has_value(); }, 10s))
        << "no watchdog thread named " << comm;
    std::this_thread::sleep_for(2s);
    const auto after = thread_switches(program.pid(), comm);
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, 1) << "the watchdog woke " << (*after - *before) << " times in 2 s";

    program.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(program.wait_exit());
}

}  // namespace
