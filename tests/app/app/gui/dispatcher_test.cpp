// The app's command dispatcher behind a real web view: every one of the app's
// commands is recognised and answered exactly once (the bodies of subsystems
// that have not landed answer that they are unavailable), names that differ
// in case or length are not, and the records with a fixed key order reach
// the page in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "app/app_commands.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "native_browser/native_browser.hpp"
#include "quickchat/quickchat.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;

using nlohmann::json;

// SetUp hands this list to build, and the first test walks it in full. A name added here also
// needs a branch in arguments_for when its reading demands fields; without one it is called with
// an empty object.
const std::vector<std::string> k_commands = {
    "relaunch", "bootstrap", "build_info", "install_cli", "updater_ready", "gateway_action", "quickchat_hide",
    "quickchat_send", "gateway_request", "quickchat_ready", "quickchat_agents", "check_for_updates",
    "discover_gateways", "open_release_page", "quickchat_activate", "quickchat_identity", "quickchat_shortcut",
    "window_chrome_drag", "window_chrome_request", "connect_remote_gateway", "native_browser_request",
    "quickchat_select_agent", "quickchat_set_expanded", "quickchat_set_shortcut", "quickchat_sync_widgets",
    "gateway_profile_request", "quickchat_show_dashboard", "close_connection_settings",
    "connect_discovered_gateway", "native_device_settings_request", "quickchat_confirm_silent_reply",
    "quickchat_refresh_widget_surface"};

// Each name misses a real one by case or by length: "Build_info" by its capital, "build_inf" by a
// letter too few, "build_infoo" by one too many. SetUp gives them to build as well, so the page
// may call them and the refusal comes from the lookup of the name.
const std::vector<std::string> k_near_misses = {"Build_info", "build_inf", "build_infoo", "BOOTSTRAP",
                                                "quickchat_hidden", "gateway_requests", "relaunc"};

// Arguments that satisfy each command's reading, so the body answers.
json arguments_for(const std::string& command) {
    if (command == "install_cli") return {{"channel", "stable"}};
    if (command == "gateway_action") return {{"action", "start"}};
    if (command == "gateway_request" || command == "native_browser_request" ||
        command == "native_device_settings_request") {
        // The doubled braces matter to nlohmann::json: {{"type", "select"}} is an object with one
        // key, while {"type", "select"} would become an array of two strings.
        return {{"message", {{"type", "select"}}}, {"token", "t"}};
    }
    if (command == "quickchat_hide" || command == "quickchat_activate") {
        return {{"sessionId", "s"}, {"rendererEpoch", 1}, {"generation", 1}};
    }
    if (command == "quickchat_ready") return {{"sessionId", "s"}, {"rendererEpoch", 1}};
    if (command == "quickchat_send") return {{"message", "hi"}};
    if (command == "window_chrome_request") return {{"action", "minimize"}};
    if (command == "connect_remote_gateway") return {{"transport", "direct"}, {"url", "ws://127.0.0.1:1"}};
    if (command == "quickchat_select_agent") return {{"agentId", "a"}};
    if (command == "quickchat_set_expanded") return {{"expanded", true}};
    // The key is present with the value null, which is a different request from leaving it out.
    if (command == "quickchat_set_shortcut") return {{"accelerator", nullptr}};
    if (command == "quickchat_sync_widgets") {
        return {{"widgets", json::array()}, {"hasWidgets", false}, {"expanded", false}, {"sessionId", "s"},
                {"rendererEpoch", 1}, {"generation", 1}, {"gatewayGeneration", 1}, {"surfaceUrl", nullptr}};
    }
    if (command == "gateway_profile_request") return {{"message", {{"type", "list"}}}};
    if (command == "connect_discovered_gateway") return {{"host", "gw.local"}, {"port", 18789}, {"tls", false}};
    if (command == "quickchat_confirm_silent_reply") return {{"runId", "r"}, {"gatewayGeneration", 1}};
    if (command == "quickchat_refresh_widget_surface") return {{"gatewayGeneration", 1}, {"observedUrl", "x"}};
    // Commands without a branch above, such as "relaunch" and "bootstrap", get an object that
    // dumps as {}. A default json would dump as null and put that in the argument place of the
    // invoke call.
    return json::object();
}

// What the mDNS browser of these tests reports: whatever a test pushes.
std::shared_ptr<discovery_state::BrowseEventQueue> g_browse_events;

// Stands in for the network: whatever a test pushes into g_browse_events comes out of browse as if
// it had been found. The queue is a global because the app builds the browser itself through the
// factory given to DiscoveryState, so the test has no other handle on it.
class QueueBrowser : public discovery_state::ServiceBrowser {
public:
    // The service type asked for is ignored; every caller reads from the one shared queue.
    platform::Result<std::unique_ptr<discovery_state::BrowseEvents>> browse(std::string_view) override {
        return std::make_unique<discovery_state::QueuedBrowseEvents>(g_browse_events);
    }
    // Reads the global at the moment of the call, so a browser has to be shut down before the next
    // SetUp puts a new queue there.
    void shutdown() override { g_browse_events->close(); }
};

// Runs the app with a page that calls commands through the internals' invoke function, the way the
// real front end reaches the dispatcher. SetUp builds the app, puts the state of Quick Chat, the
// updater and discovery under management, and starts it last, so that state is in place before a
// test makes its first call.
class Dispatcher : public ::testing::Test, protected core_test::CoreApp {
protected:
    void SetUp() override {
        std::vector<std::string> names = k_commands;
        names.insert(names.end(), k_near_misses.begin(), k_near_misses.end());
        build(names);
        handle->manage(quickchat::new_quickchat_state(false));
        handle->manage(std::make_shared<updater::UpdaterState>());
        // A fresh queue for each test: the previous one may be closed or still hold services. It
        // is set before DiscoveryState exists, since the browser made by the factory looks the
        // global up when it is used.
        g_browse_events = std::make_shared<discovery_state::BrowseEventQueue>();
        handle->manage(std::make_shared<discovery_state::DiscoveryState>(
            []() -> platform::Result<std::unique_ptr<discovery_state::ServiceBrowser>> {
                return std::make_unique<QueueBrowser>();
            }));
        start();
    }

    void TearDown() override { stop(); }

    // Calls the command from the page; {ok: value} or {err: sentence}.
    json call(const std::string& command, const json& args) {
        // The answer is kept in window.__answers under the command's name, and the old entry is
        // deleted first, so a repeated call cannot pick up the answer of the one before. Dumping
        // the name as JSON yields a quoted script literal. A value is stored as its JSON text, so
        // a command that returns null gives {ok: "null"}, the string. The closing true makes the
        // script end in a plain value, not a promise.
        const std::string script = "window.__answers = window.__answers || {};"
                                   "delete window.__answers[" + json(command).dump() + "];"
                                   "window.__KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " + args.dump() +
                                   ").then(v => { window.__answers[" + json(command).dump() +
                                   "] = {ok: JSON.stringify(v) === undefined ? null : JSON.stringify(v)}; },"
                                   " e => { window.__answers[" + json(command).dump() +
                                   "] = {err: String(e)}; }); true";
        eval(*view, script);
        json answer;
        EXPECT_TRUE(pump_until([&] {
            // An entry not yet written reads as undefined, which becomes null here and keeps the
            // pump waiting. If the wait runs out, the failure names the command and the caller
            // receives a null json.
            answer = eval(*view, "window.__answers[" + json(command).dump() + "] || null");
            return !answer.is_null();
        })) << command;
        return answer;
    }
};

TEST_F(Dispatcher, AnswersEveryCommandAndRefusesNearMisses) {
    for (const auto& command : k_commands) {
        EXPECT_TRUE(app_commands::is_app_command(command)) << command;
        const json answer = call(command, arguments_for(command));
        // Catches the null that call returns after a timeout, before the answer is searched for
        // keys.
        ASSERT_TRUE(answer.is_object()) << command;
        if (answer.contains("err")) {
            // Many bodies refuse in a test app, and any refusal counts as an answer. What must not
            // appear is the "not found" wording, which marks a name the dispatcher does not know.
            EXPECT_EQ(answer["err"].get<std::string>().find("not found"), std::string::npos)
                << command << ": " << answer.dump();
        }
    }
    for (const auto& name : k_near_misses) {
        EXPECT_FALSE(app_commands::is_app_command(name)) << name;
        // The whole sentence is compared with the name as it was sent, for example "Command
        // build_inf not found".
        EXPECT_EQ(call(name, json::object()), json({{"err", "Command " + name + " not found"}})) << name;
    }
}

TEST_F(Dispatcher, AnswersTheSentencesOfTheBodiesAndOfArgumentReading) {
    EXPECT_EQ(call("relaunch", json::object()), json({{"ok", "null"}}));
    EXPECT_EQ(call("updater_ready", json::object()), json({{"ok", "null"}}));
    EXPECT_EQ(call("quickchat_shortcut", json::object()),
              json({{"err", "Quick Chat command is available only to the Quick Chat webview."}}));
    // No queue in this app: the submission is refused.
    EXPECT_EQ(call("bootstrap", json::object()), json({{"err", "Gateway operation queue is unavailable."}}));
    // The arguments are well formed, so they pass the reading; it is the body that turns the token
    // down.
    EXPECT_EQ(call("gateway_request", {{"message", {{"type", "select"}}}, {"token", "stale"}}),
              json({{"err", std::string(gateway_windows::k_window_changed)}}));
    const json missing = call("quickchat_set_expanded", json::object());
    ASSERT_TRUE(missing.contains("err"));
    // Searched for as a part, because the reader may add its own detail around the name of the
    // argument and the command.
    EXPECT_NE(missing["err"].get<std::string>().find("invalid args `expanded` for command `quickchat_set_expanded`"),
              std::string::npos)
        << missing.dump();
}

TEST_F(Dispatcher, BuildInfoReachesThePageInItsKeyOrder) {
    const json answer = call("build_info", json::object());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The order is checked on the raw text, because parsing into nlohmann::json sorts the keys and
    // would lose it.
    const std::string text = answer["ok"].get<std::string>();
    // Position 1 is directly behind the opening brace, so "version" is the first key. The
    // comparisons below chain the other keys behind it.
    EXPECT_EQ(text.find("\"version\""), 1u) << text;
    EXPECT_LT(text.find("\"version\""), text.find("\"releaseBuild\""));
    EXPECT_LT(text.find("\"releaseBuild\""), text.find("\"platform\""));
    EXPECT_LT(text.find("\"platform\""), text.find("\"runtimeFlavor\""));
    EXPECT_LT(text.find("\"runtimeFlavor\""), text.find("\"testProfile\""));
    const json info = json::parse(text);
    EXPECT_EQ(info["version"], std::string(app_context::app_version_text));
    EXPECT_EQ(info["releaseBuild"], true);
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_TRUE(info.contains("testProfile"));
    EXPECT_TRUE(info["testProfile"].is_null());
}

TEST_F(Dispatcher, ADiscoveredGatewayOpensInAWindowOfItsOwn) {
    discovery_state::ResolvedService lab;
    lab.full_name = "Lab._zentrova-gw._tcp.local.";
    lab.host = "lab.local";
    lab.port = 18789;
    lab.addresses = {"127.0.0.1"};
    lab.txt = {{"displayName", "Lab Gateway"}, {"gatewayDirectReachable", "1"}};
    // The service reaches the app through the queue and not through a call, so the listing may
    // still be empty right after this.
    g_browse_events->push(lab);

    json listed;
    // Every turn issues a new discover_gateways call until the list is no longer "[]".
    ASSERT_TRUE(pump_until([&] {
        listed = call("discover_gateways", json::object());
        return listed.contains("ok") && listed["ok"].get<std::string>() != "[]";
    })) << listed.dump();

    // Host and port match the listed service and just tls differs, which is enough for the
    // refusal. The same call with tls false succeeds next.
    EXPECT_EQ(call("connect_discovered_gateway", {{"host", "lab.local"}, {"port", 18789}, {"tls", true}}),
              json({{"err", "The discovered gateway is no longer available."}}));
    EXPECT_EQ(call("connect_discovered_gateway", {{"host", "lab.local"}, {"port", 18789}, {"tls", false}}),
              json({{"ok", "null"}}));

    // A Gateway window of its own, titled with the Gateway's name.
    std::optional<korvi::Window> window;
    // The window may appear after the command has answered, so the labels are read again until one
    // starts with "gateway-".
    ASSERT_TRUE(pump_until([&] {
        for (const auto& label : handle->window_labels()) {
            if (label.starts_with("gateway-")) window = handle->get_window(label);
        }
        return window.has_value();
    }));
    EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Lab Gateway — Zentrova");
}

}  // namespace
}  // namespace zentrova_desktop
