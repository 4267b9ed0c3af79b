// The Quick Chat page in the real window shell under Xvfb, talking to the
// fake Gateway: a draft typed and sent, a reply streamed (partly before the
// acknowledgement), interrupted by a lost connection and stopped; a Canvas
// widget served on loopback laid over its host box as a native view that
// re-syncs keep, collapsing hides and a hide retires, with fresh storage when
// it comes back; and screenshots of the compact and the expanded card in
// both palettes, saved under <build>/artifacts/quickchat-page/.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gui_pump.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_widget_sync.hpp"
#include "quickchat/quickchat_widget_url.hpp"
#include "quickchat/quickchat_widget_views.hpp"

// From gdk/gdkx.h, whose X11 headers define macros that break ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;

// Drives the Quick Chat page in a live app window and checks both its script state and the native
// widgets around it. Two fake Gateways run: one serves the widget document over HTTP, the other
// holds the app's connection, with Peer choosing its answers to chat.send. A test calls launch
// first, types a draft through xdotool, takes the run id that Peer recorded and pushes chat events
// for that run. The page and the native views change while the main loop runs, so results are
// awaited with pump_until instead of being read at once.
constexpr const char* k_session = "agent:main:main";
constexpr const char* k_token = "cap-7Qw2";
// Appended to surface, which has no trailing slash, so this must begin with one. Its
// /__zentrova__/canvas/documents/ part is also what the HTTP handler in SetUp looks for.
constexpr const char* k_target = "/__zentrova__/canvas/documents/chart/index.html";

// The widget document: it reports what its storage held when it loaded, then
// stores something, and uses Escape itself only when told to.
constexpr const char* k_widget_document = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; gap: 14px;
       background: linear-gradient(135deg, #3b6fe0, #7a4bd8); color: #fff; font: 600 15px sans-serif; }
.bar { width: 18px; border-radius: 4px 4px 0 0; background: rgb(255 255 255 / 85%); }
</style></head><body>
<div class="bar" style="height: 40px"></div><div class="bar" style="height: 72px"></div>
<div class="bar" style="height: 56px"></div><div class="bar" style="height: 96px"></div>
<span>Weekly load</span>
<script>
window.__loads = 1;
window.__storedAtLoad = localStorage.getItem('note');
window.__cookieAtLoad = document.cookie;
localStorage.setItem('note', 'kept');
document.cookie = 'widget=1; path=/';
window.__consumeEscape = false;
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && window.__consumeEscape) event.preventDefault();
});
</script></body></html>)";

// What the fake Gateway answers, set by the test while the connection lives,
// and the run ids of the chat.send requests it received.
class Peer {
public:
    // An empty answer leaves the method to the script's own handlers, which is how agents.list and
    // config.get get their payloads.
    std::optional<MethodHandler> operator()(const std::string& method, const json& params) {
        std::lock_guard lock(m_mutex);
        // Recorded before the filter below, so that asked() can also count methods Peer does not
        // answer, such as chat.history.
        m_methods.push_back(method);
        if (method != "chat.send") return std::nullopt;
        // The run id is known to the test as soon as the request arrives, even when the answer is
        // delayed; this lets a test stream events ahead of the acknowledgement. at() throws if the
        // request carries no key.
        m_runs.push_back(params.at("idempotencyKey").get<std::string>());
        MethodHandler handler;
        // The page's own key is handed back as the run id, so the id in runs() is the one the page
        // will adopt.
        handler.payload = {{"runId", params.at("idempotencyKey")}, {"status", m_ack_status}};
        handler.delay = m_ack_delay;
        return handler;
    }
    // Applies to requests that arrive later; an answer already made carries its own copy of the
    // delay.
    void delay_acks(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_ack_delay = delay;
    }
    void ack_status(std::string status) {
        std::lock_guard lock(m_mutex);
        m_ack_status = std::move(status);
    }
    std::size_t asked(const std::string& method) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_methods.begin(), m_methods.end(), method));
    }
    // Returns a copy taken under the lock, so the caller can go through it while further requests
    // are recorded.
    std::vector<std::string> runs() {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

private:
    // Guards the four fields below, which the Gateway's callback and the test both use.
    std::mutex m_mutex;
    std::chrono::milliseconds m_ack_delay{0};
    std::string m_ack_status = "started";
    std::vector<std::string> m_runs;
    std::vector<std::string> m_methods;
};

// SetUp starts the two servers but leaves the app unbuilt, so that a test can choose the palette
// in its call to launch. The servers are fixture members and outlive the app, which TearDown ends.
class QuickChatPage : public ::testing::Test {
protected:
    void SetUp() override {
        // This server comes first because its port, picked by the system for port 0, goes into the
        // surface address that the other one announces.
        canvas = std::make_unique<FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {}, .http = [](const std::string&, const std::string& target) {
                std::optional<fake_gateway::HttpAnswer> answer;
                // Any path under the documents folder gets the same page, so the "notes" widget of
                // the screenshots shows the chart as well. Other paths get no answer from this
                // handler.
                if (target.find("/__zentrova__/canvas/documents/") != std::string::npos)
                    answer = fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", k_widget_document};
                return answer;
            }});
        surface = "http://127.0.0.1:" + std::to_string(canvas->port()) + "/__zentrova__/cap/" + k_token;

        fake_gateway::Script script;
        script.handlers["agents.list"].payload = {
            {"defaultId", "main"},
            {"mainKey", "main"},
            {"scope", "per-sender"},
            {"agents", {{{"id", "main"}, {"name", "Main"}}, {{"id", "research"}, {"name", "Research"}}}}};
        script.handlers["config.get"].payload = {{"config", json::object()}};
        // The greeting tells the app where Canvas lives. A widget's relative target is joined to
        // this address, as the location.href check in the widget test shows.
        script.hello["pluginSurfaceUrls"] = {{"canvas", surface}};
        // The capture copies the shared pointer, so the callback keeps Peer alive by itself and
        // does not depend on the fixture.
        script.responder = [peer = peer](const std::string& method, const json& params) { return (*peer)(method, params); };
        // The script is copied into the options here. Later changes to the local variable would
        // have no effect, so tests steer the answers through Peer.
        gateway = std::make_unique<FakeGateway>(fake_gateway::Options{.tls = false, .port = 0, .script = script});
    }

    void TearDown() override {
        // A test that failed before the app was built has nothing to stop.
        if (!app) return;
        core_test::stop_run_time(*handle);
        // The exit is asked for before the loop is run, so that run_loop ends instead of waiting
        // for input; the app is destroyed after that.
        handle->exit(0);
        app->run_loop();
        app.reset();
    }

    // The app with the real context and dispatcher, its connection pointed at
    // the fake Gateway, and Quick Chat shown once its agents are listed.
    void launch(std::optional<bool> dark = std::nullopt) {
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        // Keeps the configured windows from being created at the start; Quick Chat's window comes
        // from show_quickchat further down.
        for (auto& window : context.shell.windows) window.create = false;
        korvi::Builder builder;
        builder.command_handler(&app_commands::dispatch_app_command);
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        // Set once the app is built, since GTK's default settings need an open display, and before
        // Quick Chat is shown, so that the page loads in the chosen palette.
        if (dark)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        auto page = platform::url::Url::parse("korvi://localhost/");
        ASSERT_TRUE(page);
        handle->manage(std::make_shared<DesktopState>(*page));
        gateway_ws::ConnectionSettings settings;
        // Short retry delays let the page reconnect well within the test's wait after a dropped
        // connection.
        settings.backoff_unit = 10ms;
        settings.backoff_cap = 200ms;
        client = gateway_ws::new_gateway_client(settings);
        handle->manage(client);
        state = quickchat::new_quickchat_state(false);
        handle->manage(state);
        // The runtime, the desktop state, the client and the Quick Chat state are all managed by
        // now, before the app starts and the target is set.
        ASSERT_TRUE(app->start());
        gateway_ws::set_gateway_target(client, connection_app::connection_app(*handle),
                                       gateway_ws::GatewayTarget::from(gateway->url(), std::nullopt, std::nullopt));
        quickchat::show_quickchat(*handle);
        ASSERT_TRUE(pump_until([&] { return handle->get_webview(quickchat::k_quickchat_label).has_value(); }));
        view = handle->get_webview(quickchat::k_quickchat_label);
        // Four things must hold: the card is shown, the connection is up, the agent list has
        // arrived (the chip names Main) and the fonts are loaded, so that later measurements and
        // pictures do not shift. The script after the stream operator runs only when the wait
        // fails.
        ASSERT_TRUE(wait("document.body.classList.contains('shown') && gatewayState === 'up' && "
                         "ui.agentChip.title === 'Main' && document.fonts.status === 'loaded'"))
            << js("JSON.stringify({gatewayState, title: ui.agentChip.title, status: ui.status.textContent})");
    }

    json js(const std::string& expression) { return eval(*view, expression); }
    bool wait(const std::string& condition, int seconds = 20) {
        // The double negation turns any value into a boolean, so a condition may end in an object
        // or null. The parentheses keep operators inside the condition from binding to the
        // negation.
        return pump_until([&] { return js("!!(" + condition + ")") == json(true); }, seconds);
    }
    std::string text(const std::string& id) {
        // Dumping the id as JSON gives a quoted and escaped script string. The element must exist,
        // or there is no text to convert.
        return js("document.getElementById(" + json(id).dump() + ").textContent").get<std::string>();
    }

    // Types into the focused message field and presses Enter, as the user does.
    static void type_and_send(const std::string& message) {
        // The JSON quotes also serve as the shell's quotes. Within them the shell still expands
        // dollar signs and backticks, so drafts must do without both.
        ASSERT_EQ(std::system(("xdotool type --delay 5 " + json(message).dump()).c_str()), 0);
        ASSERT_EQ(std::system("xdotool key Return"), 0);
    }

    json chat_event(const std::string& run, const std::string& state_name, json extra = json::object()) {
        json payload = {{"runId", run}, {"sessionKey", k_session}, {"state", state_name}};
        // update overwrites keys that are already there, so extra could also replace the run id or
        // the session key.
        payload.update(extra);
        return payload;
    }
    static json assistant(json content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }
    // The defaults match what widget_label expects; a block with another view id, target or
    // sandbox gets a view that widget_view does not find.
    json canvas_block(const std::string& view_id, const std::string& title,
                      const std::string& target = k_target, const std::string& sandbox = "scripts") {
        return {{"type", "canvas"},
                {"preview",
                 {{"kind", "canvas"},
                  {"surface", "assistant_message"},
                  {"render", "url"},
                  {"sandbox", sandbox},
                  {"url", target},
                  {"title", title},
                  {"viewId", view_id},
                  {"preferredHeight", 240}}}};
    }

    // Sends a draft and waits for the Gateway's request; answers its run id.
    std::string send_draft(const std::string& message) {
        // The field takes no keys for a moment after an accepted send.
        EXPECT_TRUE(wait("!ui.message.readOnly && document.activeElement === ui.message"));
        // Counted before typing, so that the request of an earlier draft is not taken for this
        // one.
        const std::size_t before = peer->runs().size();
        type_and_send(message);
        EXPECT_TRUE(pump_until([&] { return peer->runs().size() > before; }, 20)) << "no chat.send for " << message;
        auto runs = peer->runs();
        // On a timeout the answer is an empty string, which also avoids calling back() on an empty
        // list.
        return runs.size() > before ? runs.back() : std::string();
    }

    // A reply with one widget, open and accepted.
    std::string reply_with_widget() {
        const std::string run = send_draft("Show the weekly load");
        // The final message is sent once the page has adopted the run, so this path does not rely
        // on the buffering of early events.
        EXPECT_TRUE(wait("activeReply && activeReply.runId === " + json(run).dump()));
        gateway->send_event("chat", chat_event(run, "final",
                                               {{"message", assistant({{{"type", "text"}, {"text", "Here it is."}},
                                                                       canvas_block("chart", "Weekly load")})}}));
        // This waits for the host box in the page only. The native view over it comes later, so
        // callers wait for widget_loaded as well.
        EXPECT_TRUE(wait("document.querySelector('.widget-host') !== null"));
        return run;
    }

    std::string widget_label() const {
        // The label is built from the connection generation, the view id, the full address and the
        // sandbox. The generation is read on each call, so after a reconnect the label would be a
        // different one.
        return quickchat_widget_sync::widget_identity_label(client->generation.load(), "chart", surface + k_target,
                                                           "scripts");
    }
    std::optional<korvi::WebView> widget_view() const { return handle->get_webview(widget_label()); }
    json widget_js(const std::string& expression) {
        auto widget = widget_view();
        // A missing view yields a text instead of a crash, so a failed comparison says what was
        // wrong.
        return widget ? eval(*widget, expression) : json("no widget view");
    }
    bool widget_loaded() {
        auto widget = widget_view();
        // __loads is set by the widget document's own script. A blank page can also report a
        // complete ready state, but it would lack this mark.
        return widget && eval(*widget, "window.__loads === 1 && document.readyState === 'complete'") == json(true);
    }
    bool quickchat_visible() const {
        auto window = handle->get_window(quickchat::k_quickchat_label);
        if (!window) return false;
        auto shown = window->is_visible();
        return shown && *shown;
    }

    // The window's content as the X server shows it, native views included.
    void screenshot(const std::string& name, bool dark) {
        // The condition is never true, so this simply runs the main loop for one second and lets
        // pending layout and painting finish.
        pump_until([] { return false; }, 1);
        auto window = handle->get_window(quickchat::k_quickchat_label);
        ASSERT_TRUE(window);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        ASSERT_TRUE(gdk);
        const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "quickchat-page";
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / (name + (dark ? "-dark.png" : "-light.png"));
        // Removes the picture of an earlier run, which could otherwise satisfy the existence check
        // below.
        std::filesystem::remove(file);
        // The import tool captures by X window id, so the picture comes from the X server and not
        // from the web view alone.
        const std::string command = "import -silent -window " + std::to_string(gdk_x11_window_get_xid(gdk)) + " " +
                                    file.string() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_TRUE(std::filesystem::exists(file));
    }

    std::unique_ptr<FakeGateway> canvas;
    std::unique_ptr<FakeGateway> gateway;
    // Created together with the fixture, because SetUp copies the pointer into the Gateway's
    // callback.
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::string surface;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<quickchat::QuickChatState> state;
    std::optional<korvi::WebView> view;
};

TEST_F(QuickChatPage, ASentDraftStreamsItsReplyAndShowsInterruptedAndStoppedEndings) {
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(js("ui.message.placeholder"), "Message Main");

    // The Gateway streams before its acknowledgement reaches the page: those
    // events wait in the buffer and appear once the answer names the run.
    peer->delay_acks(400ms);
    // The outer spaces are there to show that the prompt in the reply is trimmed.
    const std::string first = send_draft("  What is on today?  ");
    ASSERT_FALSE(first.empty());
    // Still true because the acknowledgement is held back for 400 ms.
    EXPECT_EQ(js("ui.send.classList.contains('sending')"), true);
    // replace starts the text afresh, and the next delta, which has no such flag, is appended:
    // "Two meetings" and " and a review." make one sentence.
    gateway->send_event("chat", chat_event(first, "delta", {{"deltaText", "Two meetings"}, {"replace", true}}));
    gateway->send_event("chat", chat_event(first, "delta", {{"deltaText", " and a review."}}));
    ASSERT_TRUE(wait("activeReply && activeReply.runId === " + json(first).dump()));
    EXPECT_EQ(text("reply-prompt"), "What is on today?");
    ASSERT_TRUE(wait("ui.replyText.textContent === 'Two meetings and a review.'"));
    EXPECT_EQ(js("ui.replyThinking.hidden"), true);
    EXPECT_EQ(js("ui.message.value"), "") << "the sent draft leaves the field";
    EXPECT_EQ(text("reply-agent-name"), "Main");
    // The final text is shorter than what was streamed, so the check can tell replacing from
    // appending.
    gateway->send_event("chat", chat_event(first, "final",
                                           {{"message", assistant({{{"type", "text"}, {"text", "Two meetings."}}})}}));
    ASSERT_TRUE(wait("activeReply.terminalState === 'final'"));
    EXPECT_EQ(text("reply-text"), "Two meetings.") << "the final message is the whole text";
    EXPECT_EQ(text("reply-state"), "");
    EXPECT_EQ(js("ui.reply.classList.contains('has-error')"), false);
    // The next draft gets a prompt answer again, so its events follow the acknowledgement.
    peer->delay_acks(0ms);

    // A lost connection ends a streaming reply as interrupted.
    const std::string second = send_draft("And tomorrow?");
    ASSERT_TRUE(wait("activeReply.runId === " + json(second).dump()));
    EXPECT_EQ(text("reply-prompt"), "And tomorrow?");
    // No delta has been sent for this run yet, so the placeholder is what the reply shows.
    EXPECT_EQ(text("reply-thinking"), "Thinking…");
    EXPECT_EQ(js("ui.replyThinking.hidden"), false);
    gateway->send_event("chat", chat_event(second, "delta", {{"deltaText", "Tomorrow is"}, {"replace", true}}));
    ASSERT_TRUE(wait("ui.replyText.textContent === 'Tomorrow is'"));
    // The run has no final event at this point; the page has to end the reply by itself when the
    // connection goes.
    gateway->drop();
    ASSERT_TRUE(wait("activeReply.terminalState === 'disconnected'"));
    EXPECT_EQ(text("reply-state"), "Interrupted");
    EXPECT_EQ(text("reply-error"), "Connection lost before the reply completed.");
    EXPECT_EQ(text("reply-text"), "Tomorrow is");
    // Waited for because the third draft needs a live connection.
    ASSERT_TRUE(wait("gatewayState === 'up'", 30)) << "the connection comes back";

    // A stopped reply keeps its text and says so.
    const std::string third = send_draft("Summarise the review");
    ASSERT_TRUE(wait("activeReply.runId === " + json(third).dump()));
    gateway->send_event("chat", chat_event(third, "delta", {{"deltaText", "The review covers"}, {"replace", true}}));
    ASSERT_TRUE(wait("ui.replyText.textContent === 'The review covers'"));
    EXPECT_EQ(js("ui.send.disabled"), true) << "only /stop may be sent while a reply streams";
    // The event carries no message, so the page keeps the streamed text and adds the stopped mark
    // to it.
    gateway->send_event("chat", chat_event(third, "aborted"));
    ASSERT_TRUE(wait("activeReply.terminalState === 'aborted'"));
    EXPECT_EQ(text("reply-text"), "The review covers\n\n(stopped)");
    EXPECT_EQ(text("reply-state"), "Stopped");
    EXPECT_EQ(js("ui.reply.classList.contains('has-error')"), false);
}

// "OK" passes the status check, but only "ok" itself says that the run had
// completed: a Gateway that spells it otherwise while it still streams the
// run gets no recovery, and the events that came before its answer stay in
// the reply.
TEST_F(QuickChatPage, AnAcknowledgementInCapitalsKeepsTheEventsOfItsStreamingRun) {
    ASSERT_NO_FATAL_FAILURE(launch());
    peer->ack_status("OK");
    // The delay puts the delta below ahead of the answer, which is the order this case is about.
    peer->delay_acks(400ms);
    const std::string run = send_draft("Is the build green?");
    ASSERT_FALSE(run.empty());
    gateway->send_event("chat", chat_event(run, "delta", {{"deltaText", "Still checking"}, {"replace", true}}));
    ASSERT_TRUE(wait("activeReply && activeReply.runId === " + json(run).dump()))
        << js("JSON.stringify({status: ui.status.textContent, sendError})");
    ASSERT_TRUE(wait("ui.replyText.textContent === 'Still checking'"));
    EXPECT_EQ(text("status"), "");
    gateway->send_event("chat", chat_event(run, "final",
                                           {{"message", assistant({{{"type", "text"}, {"text", "It is green."}}})}}));
    ASSERT_TRUE(wait("activeReply.terminalState === 'final'"));
    EXPECT_EQ(text("reply-text"), "It is green.");
    // chat.history is the request a recovery would make. Peer records every method it is asked, so
    // zero means that it was not sent.
    EXPECT_EQ(peer->asked("chat.history"), 0u) << "nothing was recovered";
}

TEST_F(QuickChatPage, ACanvasWidgetIsANativeViewOverItsHostBoxThatReSyncsKeep) {
    ASSERT_NO_FATAL_FAILURE(launch());
    reply_with_widget();
    ASSERT_TRUE(pump_until([&] { return widget_loaded(); }, 30)) << "the widget document loads in its own view";
    auto widget = widget_view();
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->window_label(), quickchat::k_quickchat_label);
    EXPECT_EQ(widget_js("location.href"), surface + k_target);
    EXPECT_EQ(widget_js("typeof window.__KORVI__ === 'undefined' && typeof window.__KORVI_INTERNALS__ === 'undefined' && "
                        "!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvi)"),
              true)
        << "a widget document gets no page bridge";

    // Laid over the host box, in the fixed layer of the page's overlay.
    const json box = js("layoutBox(document.querySelector('.widget-host'))");
    GtkWidget* native = GTK_WIDGET(widget->webkit_view());
    // The view must be mapped as well as visible before its allocation is read, since an earlier
    // reading could be a placeholder.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(native) && gtk_widget_get_mapped(native); }));
    GtkWidget* layer = gtk_widget_get_parent(native);
    ASSERT_TRUE(GTK_IS_FIXED(layer));
    ASSERT_TRUE(GTK_IS_OVERLAY(gtk_widget_get_parent(layer)));
    GtkAllocation allocation{};
    gtk_widget_get_allocation(native, &allocation);
    EXPECT_EQ(allocation.x, std::lround(box["x"].get<double>())) << box.dump();
    EXPECT_EQ(allocation.y, std::lround(box["y"].get<double>())) << box.dump();
    EXPECT_EQ(allocation.width, std::lround(box["width"].get<double>())) << box.dump();
    // The reply asked for a height of 240, so the page's layout decides here, not the number in
    // the message.
    EXPECT_EQ(allocation.height, 160);
    auto window = handle->get_window(quickchat::k_quickchat_label);
    EXPECT_TRUE(pump_until([&] { return window->inner_size()->height == 560; })) << "the window makes room for widgets";

    // A re-sync (the window's size changes, the same snapshot is sent again)
    // keeps the view and its document.
    ASSERT_EQ(widget_js("window.__marker = 'same document'; true"), true);
    js("window.dispatchEvent(new Event('resize')); true");
    // A change that must not happen cannot be waited for, so the loop gets a fixed second in which
    // a wrong reload would show.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(widget_js("window.__marker"), "same document");
    EXPECT_EQ(widget_view()->webkit_view(), widget->webkit_view()) << "the same native view";

    // Collapsing hides the view and keeps its document; opening shows it.
    js("ui.toggleReply.click(); true");
    // Only the visibility of the native widget changes; the marker read next shows that its
    // document is still running.
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(native); }));
    EXPECT_EQ(widget_js("window.__marker"), "same document");
    js("ui.toggleReply.click(); true");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(native) == TRUE; }));

    // The document stays on its surface: no new windows, no navigation away.
    EXPECT_EQ(widget_js("window.open('https://example.com/') === null"), true);
    // Same host and port but outside the surface path, so it is the path that rules the address
    // out. The trailing true gives the script a plain value to return.
    widget_js("location.href = 'http://127.0.0.1:" + std::to_string(canvas->port()) + "/elsewhere'; true");
    pump_until([] { return false; }, 1);
    EXPECT_EQ(widget_js("location.href"), surface + k_target);
    EXPECT_EQ(widget_js("window.__marker"), "same document");

    // Escape with the focus in the widget: the document may use it; when it
    // does not, Quick Chat hides.
    ASSERT_EQ(widget_js("window.__consumeEscape = true; true"), true);
    // xdotool sends the key to whatever has the focus, so the widget has to take it from the page
    // first.
    gtk_widget_grab_focus(native);
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    // A fixed second again, since the expected outcome is that Quick Chat stays.
    pump_until([] { return false; }, 1);
    EXPECT_TRUE(quickchat_visible()) << "the widget used the key";
    ASSERT_EQ(widget_js("window.__consumeEscape = false; true"), true);
    // The focus is still in the widget, so the key reaches the document first and then falls
    // through to Quick Chat.
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    EXPECT_TRUE(pump_until([&] { return !quickchat_visible(); })) << "an Escape the widget leaves hides Quick Chat";
}

TEST_F(QuickChatPage, AWidgetRetiredByAHideComesBackWithEmptyStorage) {
    ASSERT_NO_FATAL_FAILURE(launch());
    reply_with_widget();
    ASSERT_TRUE(pump_until([&] { return widget_loaded(); }, 30));
    // getItem answers null for a missing entry, which compares equal to nullptr. The document
    // reads this before it writes its own note.
    EXPECT_EQ(widget_js("window.__storedAtLoad"), nullptr);
    // Shows that storage and cookies do work in the view; otherwise finding them empty later would
    // prove nothing.
    EXPECT_EQ(widget_js("localStorage.getItem('note')"), "kept");
    EXPECT_EQ(widget_js("document.cookie"), "widget=1");

    quickchat::show_quickchat(*handle);  // a second showing toggles it away
    ASSERT_TRUE(pump_until([&] { return !quickchat_visible(); }));
    EXPECT_TRUE(pump_until([&] { return !widget_view(); })) << "hiding Quick Chat closes the widget view";
    // The hide finishes in the page after the window is gone. Showing Quick Chat again before that
    // could meet the old reply.
    ASSERT_TRUE(wait("!hiding && activeReply === null")) << "a completed hide clears the reply";

    // The reply went with the hide; a new one brings the widget back.
    quickchat::show_quickchat(*handle);
    ASSERT_TRUE(wait("document.body.classList.contains('shown')"));
    // View id, address and generation are the same as before, so the label is too; only the
    // storage is expected to be new.
    reply_with_widget();
    ASSERT_TRUE(pump_until([&] { return widget_loaded(); }, 30));
    EXPECT_EQ(widget_js("window.__storedAtLoad"), nullptr) << "nothing of the earlier view's storage is kept";
    EXPECT_EQ(widget_js("window.__cookieAtLoad"), "");
}

// The main-thread work itself: the layer is built once per window, a view
// is placed only in a layer and says which container it lacks, and a view is
// made or shown only for the connection and Canvas surface its snapshot had;
// hiding needs neither.
TEST_F(QuickChatPage, TheLayerIsBuiltOnceAndViewsAreMadeAndShownOnlyForTheirSnapshotsConnection) {
    namespace views = quickchat_widget_views;
    ASSERT_NO_FATAL_FAILURE(launch());
    GtkWidget* page = GTK_WIDGET(view->webkit_view());
    GtkWidget* content = gtk_widget_get_parent(page);
    // Converted to a string so that the texts are compared and not the pointers.
    ASSERT_EQ(G_OBJECT_TYPE_NAME(content), std::string(views::k_content_type_name));
    GtkWidget* overlay = gtk_widget_get_parent(content);
    GtkWidget* box = gtk_widget_get_parent(overlay);
    ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
    ASSERT_TRUE(GTK_IS_BOX(box));
    // launch has already wrapped the page, so this is a repeated call. It must succeed without
    // adding another layer, which the count of overlays below confirms.
    ASSERT_TRUE(views::build_quickchat_widget_container(page, *handle));
    EXPECT_EQ(gtk_widget_get_parent(page), content) << "a wrapped page is left as it is";
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    int overlays = 0;
    for (GList* child = children; child; child = child->next) overlays += GTK_IS_OVERLAY(child->data) ? 1 : 0;
    // GTK hands over the list but not the widgets in it, so just the list is freed.
    g_list_free(children);
    EXPECT_EQ(overlays, 1);

    // Each container a placement can lack has its own sentence.
    struct Case {
        const char* name;
        GtkWidget* parent;  // null: none
        std::string_view sentence;
    };
    // New GTK widgets start with a floating reference. Sinking it makes the test an owner, so each
    // one stays valid until its unref below, with or without a parent.
    auto owned = [](GtkWidget* widget) { return GTK_WIDGET(g_object_ref_sink(widget)); };
    GtkWidget* bare_box = owned(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    GtkWidget* empty_overlay_box = owned(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_start(GTK_BOX(empty_overlay_box), gtk_overlay_new(), TRUE, TRUE, 0);
    GtkWidget* grid = owned(gtk_grid_new());
    // The sentences are indexed in the order in which a placement looks: parent, box, overlay,
    // layer. Each case gets one step further than the one before.
    const std::vector<Case> cases = {
        {"no parent", nullptr, views::k_widget_placement[0]},
        {"a grid", grid, views::k_widget_placement[1]},
        {"a box without an overlay", bare_box, views::k_widget_placement[2]},
        {"an overlay without a layer", empty_overlay_box, views::k_widget_placement[3]},
    };
    for (const auto& c : cases) {
        GtkWidget* widget = owned(gtk_label_new("widget"));
        if (c.parent) gtk_container_add(GTK_CONTAINER(c.parent), widget);
        auto placed = views::place_in_layout_container(widget, views::k_widget_placement, 0, 0, 10, 10);
        ASSERT_FALSE(placed) << c.name;
        EXPECT_EQ(placed.error().message, c.sentence) << c.name;
        // Gives up the test's own reference; a widget with a parent is still held by its container
        // until that is destroyed.
        g_object_unref(widget);
    }
    for (GtkWidget* container : {bare_box, empty_overlay_box, grid}) {
        gtk_widget_destroy(container);
        g_object_unref(container);
    }

    // Creation and showing check the snapshot's connection and surface.
    const std::uint64_t generation = client->generation.load();
    const std::string url = surface + k_target;
    auto parsed = platform::url::Url::parse(url);
    ASSERT_TRUE(parsed);
    // Built by hand, so that creation and showing can be called without the page's sync. Its label
    // is the one widget_view looks up.
    quickchat_widget_sync::ValidatedWidget widget{{"chart", url, "scripts", 24, 200, 590, 160, true}, *parsed,
                                                  widget_label()};
    auto window = handle->get_window(quickchat::k_quickchat_label);
    ASSERT_TRUE(window);
    // The two refused owners each differ from this one in a single point, the generation or the
    // surface, so each error can be tied to its cause.
    const views::GatewayOwner current{client, generation, surface};
    const views::GatewayOwner older{client, generation - 1, surface};
    const views::GatewayOwner other_surface{client, generation, surface + "x"};
    for (const auto& [owner, sentence] : {std::pair{&older, std::string_view(gateway_ws::k_generation_moved)},
                                          std::pair{&other_surface, views::k_owner_changed}}) {
        auto made = views::create_quickchat_widget_view(*window, widget, *owner);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, sentence);
        // The check has to come before any view is made: a refused creation must not leave one
        // behind under this label.
        EXPECT_FALSE(widget_view()) << "nothing is created for " << sentence;
    }
    auto made = views::create_quickchat_widget_view(*window, widget, current);
    ASSERT_TRUE(made) << made.error().message;
    GtkWidget* native = GTK_WIDGET(made->webkit_view());
    EXPECT_FALSE(gtk_widget_get_visible(native)) << "hidden until placed";
    // The view was made for the right owner, yet showing checks again, because the connection may
    // change between the two steps.
    auto shown = views::apply_quickchat_widget_visibility(*made, true, other_surface);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, views::k_owner_changed);
    EXPECT_FALSE(gtk_widget_get_visible(native));
    ASSERT_TRUE(views::apply_quickchat_widget_visibility(*made, true, current));
    EXPECT_TRUE(gtk_widget_get_visible(native));
    // An owner of an older generation may still hide. Were this refused, a view could stay on the
    // screen after its connection had moved on.
    EXPECT_TRUE(views::apply_quickchat_widget_visibility(*made, false, older)) << "hiding needs no check";
    EXPECT_FALSE(gtk_widget_get_visible(native));
    EXPECT_TRUE(made->close());
}

// Joins the fixture with a boolean parameter, which is true for the dark palette.
class QuickChatScreenshots : public QuickChatPage, public ::testing::WithParamInterface<bool> {};

TEST_P(QuickChatScreenshots, OfTheCompactAndTheExpandedCard) {
    const bool dark = GetParam();
    ASSERT_NO_FATAL_FAILURE(launch(dark));
    // Confirms that the GTK setting reached the page; without it both runs could save pictures of
    // the same palette.
    EXPECT_EQ(js("matchMedia('(prefers-color-scheme: dark)').matches"), dark);
    ASSERT_NO_FATAL_FAILURE(screenshot("compact", dark));

    const std::string run = send_draft("Plan my week around the launch");
    ASSERT_TRUE(wait("activeReply && activeReply.runId === " + json(run).dump()));
    // Two widgets in one reply make the expanded card show more than a single host box.
    gateway->send_event(
        "chat",
        chat_event(run, "final",
                   {{"message",
                     assistant({{{"type", "text"},
                                 {"text", "Monday: finish the release notes.\nTuesday: launch review with design.\n"
                                          "Wednesday: ship, then watch the dashboards.\n\nThe load chart is below."}},
                                canvas_block("chart", "Weekly load"),
                                canvas_block("notes", "Launch notes",
                                             "/__zentrova__/canvas/documents/notes/index.html")})}}));
    ASSERT_TRUE(wait("document.querySelector('.widget-host') !== null"));
    // widget_label names the chart, so this waits for that widget and not for the notes beside it.
    ASSERT_TRUE(pump_until([&] { return widget_loaded(); }, 30));
    GtkWidget* native = GTK_WIDGET(widget_view()->webkit_view());
    // The picture is taken from the X server, so the native view has to be on the screen by then.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(native) == TRUE; }));
    ASSERT_NO_FATAL_FAILURE(screenshot("expanded", dark));
}

// The suffix names the palette in the test's name, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Palettes, QuickChatScreenshots, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Dark") : std::string("Light"); });

}  // namespace
}  // namespace zentrova_desktop
