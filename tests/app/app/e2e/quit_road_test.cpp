// The program quitting on the roads a user takes: the tray's "Quit Zentrova"
// (picked through a tray host on the session bus, as a panel's menu picks
// it) and SIGTERM, with a remote Gateway connected directly, which must see
// the session end with a close frame, also when it never answers that
// frame; a quit while Gateway window work is stuck for good, which must
// still end by the program's own exit and leave no window tunnel behind; a
// quit whose main thread is held once the exit is allowed, which its
// deadline ends; and a quit while a CLI run is held inside an operation,
// whose child and grandchild must not outlive the program.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status_notifier_watcher.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using app_test::quit_steps;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

using test_support::TrayHost;

// A remote Gateway that serves its dashboard beside its socket.
fake_gateway::Options remote_gateway() {
    return fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = fake_gateway::Script::with_one_agent(),
        .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                            "<!doctype html><title>Dashboard</title><p>remote</p>"};
        }};
}

// The configuration of a remote Gateway reached directly, without a token.
std::vector<std::pair<std::string, std::string>> remote_environment(const std::string& name,
                                                                    const fake_gateway::FakeGateway& gateway,
                                                                    std::optional<std::chrono::milliseconds> deadline) {
    const auto dir = temp_dir() / name;
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << json{{"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}}}}}}.dump();
    std::vector<std::pair<std::string, std::string>> env{{"ZENTROVA_CONFIG_PATH", config.string()}};
    if (deadline) env.emplace_back("ZENTROVA_TEST_QUIT_DEADLINE_MS", std::to_string(deadline->count()));
    return env;
}

// The program's session is up: the Gateway answered its agents and its
// configuration, after which the connection is published as up.
bool session_up(const fake_gateway::FakeGateway& gateway) {
    return gateway.wait_until(
        [](const std::vector<fake_gateway::ConnectionRecord>& records) {
            return std::any_of(records.begin(), records.end(), [](const auto& record) {
                return !record.ended && std::any_of(record.frames.begin(), record.frames.end(), [](const auto& frame) {
                    return frame.find("\"config.get\"") != std::string::npos;
                });
            });
        },
        60s);
}

// The Gateway's WebSockets, without the dashboard's plain requests.
std::vector<fake_gateway::ConnectionRecord> websockets(const std::vector<fake_gateway::ConnectionRecord>& records) {
    std::vector<fake_gateway::ConnectionRecord> found;
    for (const auto& record : records) {
        const bool upgrade = std::any_of(record.headers.begin(), record.headers.end(), [](const auto& header) {
            return g_ascii_strcasecmp(header.first.c_str(), "Upgrade") == 0;
        });
        if (upgrade) found.push_back(record);
    }
    return found;
}

std::string describe(const std::vector<fake_gateway::ConnectionRecord>& records) {
    std::string out;
    for (const auto& r : websockets(records)) {
        out += "connection: ended " + std::to_string(r.ended) + ", close frame " + std::to_string(r.close_frame) +
               ", status " + std::to_string(r.close_status) + "\n";
    }
    return out;
}

// Every WebSocket the program opened ended with a close frame without a
// status code.
void expect_closed_without_status(const fake_gateway::FakeGateway& gateway) {
    const bool ended = gateway.wait_until(
        [](const std::vector<fake_gateway::ConnectionRecord>& records) {
            const auto sockets = websockets(records);
            return std::all_of(sockets.begin(), sockets.end(), [](const auto& r) { return r.ended; });
        },
        10s);
    const auto records = websockets(gateway.connections());
    EXPECT_TRUE(ended) << describe(records);
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        EXPECT_TRUE(record.close_frame) << describe(records);
        EXPECT_EQ(record.close_status, 1005) << describe(records);
    }
}

// The quit ran to the program's own exit, not the watchdog's.
void expect_own_exit(Program& program, int code) {
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->code(), code) << program.stderr_text();
    const std::string text = program.stderr_text();
    const auto steps = quit_steps(text);
    ASSERT_FALSE(steps.empty()) << text;
    EXPECT_EQ(steps.back(), "exit allowed") << text;
    EXPECT_EQ(text.find("could not finish quitting in time"), std::string::npos) << text;
}

TEST(QuitRoad, TheTraysQuitClosesTheGatewaySessionWithACloseFrame) {
    TrayHost host;
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-tray", {}, remote_environment("quit-tray", gateway, std::nullopt));
    auto item = host.wait_for_item(90s);
    ASSERT_TRUE(item) << "the tray icon did not register:\n" << program.stderr_text();
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();

    EXPECT_EQ(host.click(*item, "Quit Zentrova"), "") << program.stderr_text();
    expect_own_exit(program, 0);
    expect_closed_without_status(gateway);
}

TEST(QuitRoad, SigtermClosesTheGatewaySessionWithACloseFrame) {
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-sigterm", {}, remote_environment("quit-sigterm", gateway, std::nullopt));
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_own_exit(program, 128 + SIGTERM);
    expect_closed_without_status(gateway);
}

// A Gateway that reads nothing more never answers the close frame. The quit
// waits a second for it at most: a deadline of a few seconds, far shorter
// than the session's own write limit, still sees the program's own exit.
TEST(QuitRoad, AGatewayThatNeverAnswersTheCloseHoldsTheQuitUpOnlyBriefly) {
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-silent", {}, remote_environment("quit-silent", gateway, 8000ms));
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();
    gateway.pause_reading(true);

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_own_exit(program, 128 + SIGTERM);
    // What the Gateway did not read was the close frame all the same.
    gateway.pause_reading(false);
    expect_closed_without_status(gateway);
}

bool alive(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gateway window work that never ends does not hold the quit up: the exit
// barrier gives up on it within the deadline, the program ends by its own
// exit, and the tunnel a window held is stopped although the blocking pool
// that would have reaped it never frees a thread. The main thread keeps
// answering while the exit thread waits.
TEST(QuitRoad, StuckGatewayWorkEndsTheQuitWithinItsDeadline) {
    // The barrier waits 30 s instead of 10, so that a loaded machine's slow
    // steps up to the check below stay well inside its wait.
    Program program("quit-stuck", {}, {{"ZENTROVA_TEST_GATEWAY_WORK_LIMIT_MS", "30000"}});
    ASSERT_TRUE(program.wait_for_app_page()) << program.stderr_text();
    const json stuck = program.request({{"op", "stick-gateway-work"}});
    ASSERT_TRUE(stuck.contains("ok")) << stuck.dump();
    const pid_t tunnel = stuck.at("ok").get<pid_t>();
    ASSERT_TRUE(alive(tunnel));

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return !quit_steps(program.stderr_text()).empty(); }, 30s)) << program.stderr_text();
    EXPECT_TRUE(program.request({{"op", "window"}, {"label", "main"}}).value("exists", false))
        << "the main thread did not answer while quitting:\n" << program.stderr_text();
    // Seconds before the barrier gives up, the pool has not reaped it.
    EXPECT_TRUE(alive(tunnel));
    expect_own_exit(program, 128 + SIGTERM);
    EXPECT_NE(program.stderr_text().find("Zentrova stopped waiting for Gateway work that did not end in time."),
              std::string::npos)
        << program.stderr_text();
    EXPECT_TRUE(wait_for([&] { return !alive(tunnel); }, 5s)) << "the window's tunnel outlived the program";
}

// The main thread is held just as the exit thread allows the exit, so the
// exit it asks for never runs: the deadline stays armed until the process is
// gone and ends it with the requested status.
TEST(QuitRoad, AQuitWhoseMainThreadIsHeldEndsByItsDeadline) {
    Program program("quit-held-main", {},
                    {{"ZENTROVA_TEST_QUIT_DEADLINE_MS", "8000"}, {"ZENTROVA_TEST_HOLD_MAIN_AT", "exit allowed"}});
    ASSERT_TRUE(program.wait_for_app_page()) << program.stderr_text();

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "the program did not end:\n" << program.stderr_text();
    EXPECT_EQ(status->code(), 128 + SIGTERM) << program.stderr_text();
    const std::string text = program.stderr_text();
    const auto steps = quit_steps(text);
    ASSERT_FALSE(steps.empty()) << text;
    EXPECT_EQ(steps.back(), "exit allowed") << text;
    EXPECT_NE(text.find("could not finish quitting in time"), std::string::npos) << text;
}

// A CLI whose version check answers, whose status query (which only the
// queued operations and the monitor ask) starts a grandchild in the CLI's
// own process group and waits for it, writing both pids to `pids` first, and
// which fails everything else at once.
fs::path holding_cli(const fs::path& dir, const fs::path& pids) {
    const fs::path cli = dir / "zentrova";
    std::ofstream(cli) << "#!/bin/sh\n"
                          "if [ \"$1\" = --version ]; then echo 'Zentrova 1.2.3'; exit 0; fi\n"
                          "if [ \"$1 $2\" != 'gateway status' ]; then echo 'not here' >&2; exit 1; fi\n"
                          "sleep 600 &\n"
                          "echo \"$$ $!\" > '" << pids.string() << ".next'\n"
                          "mv '" << pids.string() << ".next' '" << pids.string() << "'\n"
                          "wait\n";
    fs::permissions(cli, fs::perms::owner_all);
    return cli;
}

// An operation holds a CLI run (the start-up's status query) when the quit
// comes. Nothing of the quit waits for it, so the program ends by its own
// exit, and ends that CLI with its grandchild first.
TEST(QuitRoad, AQuitEndsTheChildrenHeldInsideAFlow) {
    const auto dir = temp_dir() / "quit-held-cli";
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << R"({"gateway":{"mode":"local"}})";
    const auto pids = dir / "pids";
    Program program("quit-held-cli", {},
                    {{"ZENTROVA_CONFIG_PATH", config.string()},
                     {"ZENTROVA_DESKTOP_CLI", holding_cli(dir, pids).string()}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(pids); }, 90s)) << "no CLI run was held:\n" << program.stderr_text();
    pid_t cli = 0;
    pid_t grandchild = 0;
    std::istringstream(read_file(pids)) >> cli >> grandchild;
    ASSERT_TRUE(alive(cli) && alive(grandchild));

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_own_exit(program, 128 + SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !alive(cli) && !alive(grandchild); }, 10s))
        << "left after the program: the CLI " << alive(cli) << ", its grandchild " << alive(grandchild);
}

}  // namespace
