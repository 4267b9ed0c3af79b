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
#include "platform/process.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using app_test::quit_steps;
using test_support::temp_dir;
using test_support::wait_for;

// As many threads as the blocking pool may start (the run time's default).
unsigned blocking_threads() { return std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency())); }

// The first page load floods; every later one (the windows the flood opens)
// is a quiet dashboard.
std::string flood_page(unsigned each) {
    return "<!doctype html><title>Dashboard</title><p>flood</p><script>"
           "addEventListener('zentrova:gateway-ready', () => {"
           "  if (window.flooded) return;"
           "  window.flooded = true;"
           "  const gateways = window.webkit.messageHandlers.zentrovaGateways;"
           "  for (let i = 0; i < " +
           std::to_string(each) +
           "; i++) {"
           "    gateways.postMessage({type: 'open-window', id: 'primary'});"
           "    gateways.postMessage({type: 'select', id: 'primary'});"
           "  }"
           "});</script>";
}

// Records the chat.send requests it answers.
class ChatLog {
public:
    std::optional<fake_gateway::MethodHandler> operator()(const std::string& method, const json& params) {
        if (method != "chat.send") return std::nullopt;
        std::lock_guard lock(m_mutex);
        m_messages.push_back(params.value("message", ""));
        fake_gateway::MethodHandler handler;
        handler.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
        return handler;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Starts a call of `command` in the web view and leaves its answer in
// window.__answers[key], then reads it back once it is there.
json invoke_in(Program& program, const std::string& webview, const std::string& command, const json& args,
               const std::string& key, std::chrono::seconds bound) {
    const std::string start = "(window.__answers = window.__answers || {}, window.__answers[" + json(key).dump() +
                              "] = null, window.__KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " +
                              args.dump() + ").then(v => window.__answers[" + json(key).dump() +
                              "] = {ok: v}, e => window.__answers[" + json(key).dump() +
                              "] = {err: String(e)}), true)";
    const json started = program.request({{"op", "eval"}, {"webview", webview}, {"script", start}});
    if (!started.contains("ok")) return json{{"err", "could not start the call: " + started.dump()}};
    json answer;
    const std::string read = "JSON.stringify(window.__answers[" + json(key).dump() + "])";
    wait_for(
        [&] {
            const json text = program.request({{"op", "eval"}, {"webview", webview}, {"script", read}}).value("ok", json());
            answer = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
            return answer.is_object();
        },
        bound);
    return answer.is_object() ? answer : json{{"err", "no answer within the bound"}};
}

// The app's own page has loaded in the web view (not the blank document a
// new view starts on) and can call commands.
bool app_page_ready(Program& program, const std::string& webview) {
    const std::string probe =
        "location.protocol === 'korvi:' && document.readyState === 'complete' && !!window.__KORVI_INTERNALS__";
    return program.request({{"op", "eval"}, {"webview", webview}, {"script", probe}}).value("ok", json()) == true;
}

// The desktop bridge's answer to a method of its interface, through the
// session bus the test environment gave the program.
std::string desktop_call(const std::string& method, const std::vector<std::string>& args) {
    platform::process::Command command;
    command.program = "/usr/bin/gdbus";
    command.args = {"call", "--session", "--dest", "org.zentrova.Desktop", "--object-path", "/org/zentrova/Desktop",
                    "--method", "org.zentrova.Desktop1." + method};
    command.args.insert(command.args.end(), args.begin(), args.end());
    platform::process::CaptureLimits limits;
    limits.time_limit = std::chrono::milliseconds(20'000);
    auto ran = platform::process::run_captured(command, limits);
    if (!ran) return "error: " + ran.error().message;
    return ran->stdout_bytes + ran->stderr_bytes;
}

// The route id in GetState's answer, "('{...}',)" as gdbus prints it.
std::string route_id() {
    const std::string printed = desktop_call("GetState", {});
    const auto open = printed.find('{');
    const auto close = printed.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return "";
    const json state = json::parse(printed.substr(open, close - open + 1), nullptr, false);
    return state.is_object() ? state.value("routeId", "") : "";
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

    // Quick Chat, opened as a desktop panel opens it, sends to the Gateway.
    std::string route;
    ASSERT_TRUE(wait_for([&] { return !(route = route_id()).empty(); }, 30s)) << desktop_call("GetState", {});
    EXPECT_EQ(desktop_call("Activate", {route, "quickchat", "", ""}), "()\n");
    ASSERT_TRUE(wait_for(
        [&] {
            return app_page_ready(program, "quickchat");
        },
        60s))
        << program.stderr_text();
    const json sent = invoke_in(program, "quickchat", "quickchat_send", {{"message", "after the flood"}, {"displayedAgentId", "main"}}, "send", 60s);
    EXPECT_TRUE(sent.contains("ok")) << sent.dump() << "\n" << program.stderr_text();
    EXPECT_TRUE(wait_for(
        [&] {
            const auto messages = chats->messages();
            return std::find(messages.begin(), messages.end(), "after the flood") != messages.end();
        },
        30s))
        << "the Gateway received no chat.send";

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
