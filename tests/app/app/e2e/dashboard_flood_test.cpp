// A remote Gateway's dashboard that posts many Gateway actions at once, more
// than the program has blocking threads, as soon as it is ready. Each action
// waits for a window's load, which needs the blocking pool itself; the
// program must stay usable afterwards: Quick Chat still sends to the
// Gateway, the Gateways manager still answers, and SIGTERM still ends the
// program through its own quit sequence.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process.hpp"
#include "page_calls.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::app_page_ready;
using app_test::ChatLog;
using app_test::invoke_in;
using app_test::Program;
using app_test::send_from_quick_chat;
using app_test::quit_steps;
using test_support::temp_dir;
using test_support::wait_for;

// As many threads as the blocking pool may start (the run time's default).
unsigned blocking_threads() { return static_cast<unsigned>(platform::async::k_default_blocking_threads); }

// The first page load floods; every later one (the windows the flood opens)
// is a quiet dashboard.
std::string flood_page(unsigned each) {
    return "<!doctype html><title>Dashboard</title><p>flood</p><script>"
           "addEventListener('zentrova:gateway-ready', () => {"
           "  if (window.flooded) return;"
           "  window.flooded = true;"
           "  const gateways = window.webkit.messageHandlers.zentrovaGateways;"
           "  const posted = [];"
           "  for (let i = 0; i < " +
           std::to_string(each) +
           "; i++) {"
           "    posted.push(gateways.postMessage({type: 'open-window', id: 'primary'}));"
           "    posted.push(gateways.postMessage({type: 'select', id: 'primary'}));"
           "  }"
           "  Promise.allSettled(posted).then(() => { window.floodAnswered = true; });"
           "});</script>";
}

TEST(DashboardFlood, ThePageActionsOfAFloodingDashboardLeaveTheProgramUsable) {
    const unsigned each = blocking_threads() + 1;
    auto chats = std::make_shared<ChatLog>();
    auto script = fake_gateway::Script::with_one_agent();
    script.responder = [chats](const std::string& method, const json& params) { return (*chats)(method, params); };
    auto served = std::make_shared<std::atomic<int>>(0);
    const std::string flooding = flood_page(each);
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = script,
        .http = [served, flooding](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            if (target != "/" && !target.starts_with("/?")) return std::nullopt;
            const bool first = served->fetch_add(1) == 0;
            return fake_gateway::HttpAnswer{
                200, "text/html; charset=utf-8",
                first ? flooding : std::string("<!doctype html><title>Dashboard</title><p>quiet</p>")};
        }});

    const auto dir = temp_dir() / "dashboard-flood";
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << json{{"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}, {"transport", "direct"}}}}}}.dump();

    Program program("dashboard-flood", {}, {{"ZENTROVA_CONFIG_PATH", config.string()}});
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    ASSERT_TRUE(program.wait_for_location([&](const std::string& url) { return url.starts_with(dashboard); }))
        << program.location() << program.stderr_text();
    ASSERT_TRUE(wait_for([&] { return program.eval("window.flooded === true").value("ok", json()) == true; }, 60s))
        << "the dashboard never received its ready event\n"
        << program.stderr_text();

    // Every action of the flood is answered (the program stopped answering
    // them once); the selections it made may move the connection meanwhile.
    ASSERT_TRUE(wait_for([&] { return program.eval("window.floodAnswered === true").value("ok", json()) == true; },
                         120s))
        << "the dashboard's actions were never all answered\n"
        << program.stderr_text();

    // Quick Chat, opened as a desktop panel opens it, sends to the Gateway.
    EXPECT_EQ(send_from_quick_chat(program, *chats, "after the flood"), "") << program.stderr_text();

    // The Gateways manager, opened from the dashboard, saves and lists.
    program.eval("window.webkit.messageHandlers.zentrovaGateways.postMessage({type: 'open-settings'}), true");
    ASSERT_TRUE(wait_for(
        [&] {
            return app_page_ready(program, "gateway-settings");
        },
        60s))
        << program.stderr_text();
    const json connection = {{"transport", "direct"}, {"url", gateway.url()}};
    const json saved = invoke_in(program, "gateway-settings", "gateway_profile_request",
                                 {{"message", {{"action", "save"}, {"name", "Lab"}, {"connection", connection}}}},
                                 "save", 60s);
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    const json listed = invoke_in(program, "gateway-settings", "gateway_profile_request",
                                  {{"message", {{"action", "list"}}}}, "list", 60s);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    const json profiles = listed["ok"].value("profiles", json::array());
    ASSERT_EQ(profiles.size(), 1u) << listed.dump();
    EXPECT_EQ(profiles[0].value("name", ""), "Lab");

    // The main window still shows the dashboard.
    EXPECT_TRUE(program.location().starts_with(dashboard)) << program.location();

    // And the program ends through its own quit sequence, well inside the
    // quit's deadline.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto status = program.wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end after SIGTERM\n" << program.stderr_text();
    EXPECT_EQ(status->code(), 128 + SIGTERM);
    const auto steps = quit_steps(program.stderr_text());
    ASSERT_FALSE(steps.empty()) << program.stderr_text();
    EXPECT_EQ(steps.back(), "exit allowed") << program.stderr_text();
}

}  // namespace
