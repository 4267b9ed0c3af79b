// The native browser in the real window shell under Xvfb, one application
// for every case: a dashboard served by the fake Gateway is bridged into
// window "main" as a remote opening does it, and hears the ready event, its
// tab state and the device settings in that order, at every load and after
// a reload, but nothing outside its base or under a stale token; its origin
// is granted once. Main-thread work posted from the run time gets its reply,
// posted on the main thread runs inline, and a main thread held past the
// deadline gives the browser's sentence; a desktop-sharing change waiting on
// the keyring holds up neither main-thread work nor a load. A tab view is laid over the
// dashboard at its clipped rectangle (a screenshot shows it there), hidden
// while the dashboard is not shown, its signals reach their owners, and it
// is closed when another dashboard takes the window. A window drag lays the
// tabs out once; frames inside a tab's page load without moving the tab; a
// download cut short takes its save dialog with it.
#include <gtest/gtest.h>

#include "png_pixels.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <limits>
#include <map>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "app/app_events.hpp"
#include "app/blocking_tasks.hpp"
#include "app/setup_app.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/opener.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "held_keyring.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "main_window/primary_gateway.hpp"
#include "native_browser/chrome_setup.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_command.hpp"
#include "native_browser/native_browser_dispatch.hpp"
#include "native_browser/native_browser_downloads.hpp"
#include "native_browser/native_browser_execution.hpp"
#include "native_browser/native_browser_platform.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "native_browser/native_browser_tabs.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/crypto.hpp"
#include "profiles/saved_gateways.hpp"

// From gdk/gdkx.h, whose X11 headers define macros that break ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;
namespace bridge_ns = native_browser_bridge;
namespace dispatch = native_browser_dispatch;
namespace surface = native_browser_surface;
namespace wiring = native_browser_platform;
using native_browser_messages::Rect;

// Every page of the fixture Gateway records what the desktop tells it: in
// its own log, and in the view's session storage (which outlives the page)
// whether the adapter was there and which events came. A call made at once,
// before the desktop said it is ready, waits for it.
constexpr const char* k_dashboard = R"(<!doctype html><html><head><meta charset="utf-8"><title>Dashboard</title>
<script>
window.__log = [];
const seen = (what, detail) => {
  window.__log.push({what, detail});
  const kept = JSON.parse(sessionStorage.getItem('seen') || '[]');
  kept.push({what, path: location.pathname});
  sessionStorage.setItem('seen', JSON.stringify(kept));
};
seen(typeof window.__ZENTROVA_NATIVE_BROWSER_TOKEN__ === 'string' ? 'adapter' : 'no-adapter');
addEventListener('zentrova:native-browser-ready', () => seen('ready'));
addEventListener('zentrova:native-browser-state', (e) => seen('state', e.detail));
addEventListener('zentrova:native-device-settings-changed', (e) => seen('settings', e.detail));
window.__early = null;
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.zentrovaBrowser) {
  handlers.zentrovaBrowser.postMessage({type: 'jump'}).then((answer) => { window.__early = answer; });
}
</script></head><body style="margin:0;background:#ffffff"><p>dashboard</p></body></html>)";

constexpr const char* k_red_tab = R"(<!doctype html><html><head><title>Red tab</title></head>
<body style="margin:0;background:#ff0000"></body></html>)";
constexpr const char* k_blue_tab = R"(<!doctype html><html><head><title>Blue tab</title></head>
<body style="margin:0;background:#0000ff"></body></html>)";

// A page whose viewport read waits on a request that the test releases:
// the snapshot that reads it is held in its long part for as long as the
// test needs.
std::string held_tab(int hold_port) {
    return "<!doctype html><html><head><title>Held tab</title><script>\n"
           "Object.defineProperty(window, 'innerWidth', {configurable: true, get() {\n"
           "  const request = new XMLHttpRequest();\n"
           "  try { request.open('GET', 'http://127.0.0.1:" + std::to_string(hold_port) + "/hold', false);"
           " request.send(); } catch (e) {}\n"
           "  return 320;\n"
           "}});\n"
           "</script></head><body></body></html>";
}

// A page that adds three frames once it has loaded, as an embed or an
// advert does: an https one (its certificate is not trusted, so it shows
// nothing), and a data: and a blob: one, which tell the page they loaded.
std::string framed_tab(int secure_port) {
    return "<!doctype html><html><head><title>Framed tab</title><script>\n"
           "window.__frames = [];\n"
           "addEventListener('message', (e) => { window.__frames.push(e.data); });\n"
           "const frame = (src) => { const f = document.createElement('iframe'); f.src = src;"
           " document.body.appendChild(f); };\n"
           "const report = (what) =>\n"
           "  '<scr' + 'ipt>parent.postMessage(' + JSON.stringify(what) + \", '*')</scr\" + 'ipt>';\n"
           "addEventListener('load', () => setTimeout(() => {\n"
           "  frame('https://127.0.0.1:" + std::to_string(secure_port) + "/embed');\n"
           "  frame('data:text/html,' + encodeURIComponent(report('data frame')));\n"
           "  frame(URL.createObjectURL(new Blob([report('blob frame')], {type: 'text/html'})));\n"
           "}, 0));\n"
           "</script></head><body></body></html>";
}

// An element for each row of the inspection: a named button with seven
// classes, a title of 200 characters, and one whose 120th unit starts a
// surrogate pair.
constexpr const char* k_form_tab = R"(<!doctype html><html><head><title>Form tab</title></head>
<body style="margin:0">
<button id="go" class="a b c d e f g" role="button" aria-label="Go now"
  style="position:absolute;left:0;top:0;width:100px;height:50px;margin:0">Go</button>
<div id="long" style="position:absolute;left:0;top:60px;width:100px;height:20px"></div>
<div id="astral" style="position:absolute;left:0;top:90px;width:100px;height:20px"></div>
<script>
document.getElementById('long').title = 'x'.repeat(200);
document.getElementById('astral').title = 'y'.repeat(119) + '\u{1F600}' + 'z';
</script></body></html>)";

// The held requests that have come, and how many of them the test let go.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    int released = 0;
};

struct Shared {
    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::unique_ptr<fake_gateway::FakeGateway> holder;
    std::unique_ptr<fake_gateway::FakeGateway> secure;
    Hold hold;
    std::shared_ptr<korvi::TestDialogBackend::State> dialogs;
    std::mutex links_mutex;
    std::vector<std::string> links;
    // Set, the system's handler fails with this text.
    std::optional<std::string> handler_failure;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<DesktopState> state;
    std::shared_ptr<gateway_windows::GatewayWindows> windows;
    std::shared_ptr<bridge_ns::NativeBrowserBridgeState> bridge;
    std::shared_ptr<native_browser::NativeBrowserState> browser;
    std::shared_ptr<korvi::MainThreadReplyTiming> timing = std::make_shared<korvi::MainThreadReplyTiming>();
    std::atomic<int> pushes{0};
};

Shared* g_shared = nullptr;

// The results of a task on the app's run time.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::atomic<bool> done{false};
};

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::shared_ptr<Outcome<T>> outcome) {
    outcome->value.emplace(co_await std::move(task));
    outcome->done = true;
}

boost::asio::awaitable<void> deliver_done(boost::asio::awaitable<void> task, std::shared_ptr<std::atomic<bool>> done) {
    co_await std::move(task);
    *done = true;
}

class NativeBrowserInApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_shared = new Shared;
        Shared& s = *g_shared;
        s.holder = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
                Hold& hold = g_shared->hold;
                std::unique_lock lock(hold.mutex);
                const int mine = ++hold.reached;
                hold.changed.notify_all();
                hold.changed.wait_for(lock, 60s, [&] { return hold.released >= mine; });
                return fake_gateway::HttpAnswer{200, "text/plain", "released"};
            }});
        s.secure = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = true, .port = 0, .script = {}, .http = [](const std::string&, const std::string&) {
                return std::optional(fake_gateway::HttpAnswer{200, "text/html", "<title>Embed</title>"});
            }});
        s.fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [held = held_tab(s.holder->port()), framed = framed_tab(s.secure->port())](
                        const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
                if (target.starts_with("/tabs/framed")) return fake_gateway::HttpAnswer{200, "text/html", framed};
                if (target.starts_with("/tabs/red")) return fake_gateway::HttpAnswer{200, "text/html", k_red_tab};
                if (target.starts_with("/tabs/blue")) return fake_gateway::HttpAnswer{200, "text/html", k_blue_tab};
                if (target.starts_with("/tabs/form")) return fake_gateway::HttpAnswer{200, "text/html", k_form_tab};
                if (target.starts_with("/tabs/held")) return fake_gateway::HttpAnswer{200, "text/html", held};
                if (target.starts_with("/tabs/missing"))
                    return fake_gateway::HttpAnswer{404, "text/html", "<title>Missing</title>"};
                return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", k_dashboard};
            }});
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& record : context.shell.windows) record.create = false;
        korvi::Builder builder;
        builder.command_handler(&app_commands::dispatch_app_command);
        // The program's own window events: a resize of window "main" lays
        // the tabs out again.
        builder.on_window_event(&app_events::handle_window_event);
        // Save dialogs answer as the test says: by a rule, or when it answers.
        builder.service(korvi::dialog_service([] {
            auto backend = std::make_unique<korvi::TestDialogBackend>();
            g_shared->dialogs = backend->state();
            return backend;
        }));
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        s.app.emplace(std::move(*built));
        s.handle.emplace(s.app->handle());
        korvi::AppHandle& app = *s.handle;
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        app.manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        app.manage(s.timing);
        s.state = std::make_shared<DesktopState>(*platform::url::Url::parse("korvi://localhost/"));
        app.manage(s.state);
        s.windows = gateway_windows::new_gateway_windows(nullptr);
        app.manage(s.windows);
        app.manage(setup_app::gateway_window_services());
        s.browser = std::make_shared<native_browser::NativeBrowserState>();
        app.manage(s.browser);
        s.bridge = std::make_shared<bridge_ns::NativeBrowserBridgeState>();
        app.manage(s.bridge);
        // The device settings, as the desktop node pushes them: each push a
        // newer revision, so that the page's acceptor takes every one.
        app.manage(std::make_shared<bridge_ns::NativeBrowserBridgeHooks>(
            bridge_ns::NativeBrowserBridgeHooks{[](const korvi::AppHandle& handle) {
                const int revision = ++g_shared->pushes;
                auto script = bridge_ns::native_browser_token_scripts(
                    *g_shared->bridge, json{{"revision", revision}, {"source", "test"}}.dump(),
                    bridge_ns::TokenScriptKind::device_settings);
                if (auto main = handle.get_webview("main"); main && script) main->eval(std::move(*script));
            }}));
        ASSERT_TRUE(s.app->start());
        // Links open nowhere: the test reads what would have been opened.
        app.manage(std::make_shared<korvi::Opener>([](const std::string& uri) -> platform::Result<void> {
            std::lock_guard lock(g_shared->links_mutex);
            if (g_shared->handler_failure) return platform::fail(*g_shared->handler_failure);
            g_shared->links.push_back(uri);
            return {};
        }));

        korvi::WindowRecord record;
        for (const auto& r : app.context().windows) {
            if (r.label == "main") record = r;
        }
        record.create = true;
        record.width = 640;
        record.height = 420;
        record.min_width.reset();
        record.min_height.reset();
        korvi::WebViewSettings settings;
        settings.url = record.url;
        settings.on_page_load = primary_gateway::main_window_page_load_handler(app);
        ASSERT_TRUE(app.create_window(record, std::move(settings)));
        ASSERT_TRUE(pump_until([&] { return app.get_webview("main").has_value(); }));
        ASSERT_TRUE(wait_for_page(*app.get_webview("main"), "document.readyState === 'complete'"));
    }

    static void TearDownTestSuite() {
        if (!g_shared) return;
        Shared& s = *g_shared;
        if (s.handle) {
            s.state->quitting = true;
            if (auto runtime = app_runtime::app_runtime(*s.handle)) {
                std::atomic<bool> done{false};
                std::thread stopper([&] {
                    (*runtime)->shutdown();
                    done = true;
                });
                EXPECT_TRUE(pump_until([&] { return done.load(); }, 120));
                stopper.join();
            }
            s.handle->exit(0);
            s.app->run_loop();
        }
        s.app.reset();
        {
            std::lock_guard lock(s.hold.mutex);
            s.hold.released = std::numeric_limits<int>::max();
        }
        s.hold.changed.notify_all();
        s.fake.reset();
        s.holder.reset();
        s.secure.reset();
        delete g_shared;
        g_shared = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(g_shared && g_shared->handle);
        handle = &*g_shared->handle;
        view = handle->get_webview("main");
        ASSERT_TRUE(view);
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(g_shared->fake->port()) + path;
    }

    // The registry records the dashboard as a local Primary Gateway's, and
    // the bridge loads it into window "main" under the navigation lock, as a
    // remote opening does. A remote Primary's moves are checked against the
    // Gateway connection, which this app does not run.
    void open_dashboard(const std::string& address) {
        auto parsed = platform::url::Url::parse(address);
        ASSERT_TRUE(parsed);
        auto document = gateway_windows::set_main_gateway_document(*g_shared->windows, *handle, *parsed, "", false);
        ASSERT_TRUE(document) << document.error().message;
        auto navigation = g_shared->state->navigation.lock();
        auto opened = bridge_ns::open_bridged_dashboard(*document, *handle, *parsed, navigation->navigation_generation,
                                                        *navigation, *g_shared->state);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(*opened);
    }

    json js(const std::string& expression) { return eval(*view, expression); }

    int pushes() const { return g_shared->pushes.load(); }

    // Marks the document shown, so that a wait for the next one cannot
    // mistake it for it.
    void leave() { js("window.__left = true; 0"); }

    // The pushes made once the bridge has run all it queued. The view's
    // finished load queues the last announcement of a load; announcements
    // take the bridge's task lock in turn, so a probe queued after them gets
    // it last. An announcement of the page before can still come after the
    // next load was asked for (the view already names the new address), so
    // a count taken before the bridge settled can be one short.
    int settled_pushes() {
        EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view->webkit_view()); }));
        run(take_bridge_task_lock());
        return pushes();
    }
    static boost::asio::awaitable<void> take_bridge_task_lock() {
        auto permit = co_await g_shared->bridge->task_lock.acquire();
        EXPECT_TRUE(permit);
    }

    // What the page at `path` heard from its last ready event on, once both
    // announcements of its load (at its start and at its finish) have come:
    // each ends with a device-settings push, and the page holds the newest.
    json announcement_since(int pushes_before, const std::string& path) {
        EXPECT_TRUE(wait_for_page(*view, "!window.__left && location.pathname === " + json(path).dump() +
                                             " && document.readyState === 'complete'"));
        json heard;
        EXPECT_TRUE(pump_until([&] {
            const int now = settled_pushes();
            if (now < pushes_before + 2) return false;
            heard = js("(() => { const s = window.__log.filter(e => e.what === 'settings');"
                       " if (s.length === 0 || s[s.length - 1].detail.revision !== " + std::to_string(now) +
                       ") return null; const names = window.__log.map(e => e.what);"
                       " return window.__log.slice(names.lastIndexOf('ready')); })()");
            return !heard.is_null();
        })) << pushes() << " " << pushes_before << " " << js("JSON.stringify(window.__log)");
        return heard;
    }

    json open_and_hear(const std::string& address, const std::string& path) {
        const int before = settled_pushes();
        open_dashboard(address);
        return announcement_since(before, path);
    }

    // `__KORVI_INTERNALS__.invoke` as the page calls it: {ok} or {err}.
    json call(const std::string& command, const json& args) {
        js("window.__call = null; __KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " + args.dump() +
           ").then(ok => { window.__call = {ok}; }, err => { window.__call = {err: String(err)}; }), 0");
        EXPECT_TRUE(wait_for_page(*view, "window.__call !== null")) << command;
        return js("window.__call");
    }

    std::string token() { return js("window.__ZENTROVA_NATIVE_BROWSER_TOKEN__").get<std::string>(); }

    std::size_t grants_for(const std::string& origin) {
        const auto table = handle->authority().snapshot();
        auto it = table.allowed.find("native_browser_request");
        if (it == table.allowed.end()) return 0;
        std::size_t count = 0;
        for (const auto& grant : it->second) count += grant.runtime && grant.remote == origin + "/*" ? 1 : 0;
        return count;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto outcome = std::make_shared<Outcome<T>>();
        auto runtime = app_runtime::app_runtime(*handle);
        EXPECT_TRUE(runtime);
        (*runtime)->spawn(deliver(std::move(task), outcome));
        EXPECT_TRUE(pump_until([&] { return outcome->done.load(); }));
        return std::move(*outcome->value);
    }

    void run(boost::asio::awaitable<void> task) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto runtime = app_runtime::app_runtime(*handle);
        EXPECT_TRUE(runtime);
        (*runtime)->spawn(deliver_done(std::move(task), done));
        EXPECT_TRUE(pump_until([&] { return done->load(); }));
    }

    // A message to the dashboard's browser handler, as the page posts it;
    // its answer lands in a slot of the page.
    void post_async(const std::string& slot, const json& message) {
        const std::string key = json(slot).dump();
        js("window.__answers = window.__answers || {}; delete window.__answers[" + key +
           "]; window.webkit.messageHandlers.zentrovaBrowser.postMessage(" + message.dump() +
           ").then(a => { window.__answers[" + key + "] = a; }), 0");
    }
    json answer_of(const std::string& slot) {
        const std::string key = json(slot).dump();
        EXPECT_TRUE(wait_for_page(*view, "window.__answers && window.__answers[" + key + "] !== undefined")) << slot;
        return js("window.__answers[" + key + "]");
    }
    json post(const json& message) {
        post_async("now", message);
        return answer_of("now");
    }
    // Until the tab list the page was last told of satisfies `condition`,
    // a script expression over `tabs`.
    bool published(const std::string& condition) {
        return wait_for_page(*view, "(() => { const tabs = (window.__ZENTROVA_NATIVE_BROWSER__ || {tabs: []}).tabs;"
                                    " return " + condition + "; })()");
    }

    korvi::AppHandle* handle = nullptr;
    std::optional<korvi::WebView> view;
};

TEST_F(NativeBrowserInApp, ABridgedDashboardHearsReadyThenItsStateThenTheDeviceSettings) {
    json heard = open_and_hear(url("/app/"), "/app/");
    ASSERT_EQ(heard.size(), 3u) << heard.dump();
    EXPECT_EQ(heard[0]["what"], "ready");
    EXPECT_EQ(heard[1]["what"], "state");
    EXPECT_EQ(heard[1]["detail"]["tabs"], json::array());
    EXPECT_TRUE(heard[1]["detail"]["revision"].is_number_unsigned());
    EXPECT_EQ(heard[2]["what"], "settings");
    EXPECT_EQ(heard[2]["detail"]["source"], "test");
    const std::string first_token = token();
    EXPECT_EQ(first_token.size(), 36u);
    EXPECT_EQ(js("window.__ZENTROVA_NATIVE_DEVICE_SETTINGS__.revision"), g_shared->pushes.load());

    // A call made before the ready event waited for it; the reader refuses
    // what is no request, and a request about no tab says so.
    ASSERT_TRUE(wait_for_page(*view, "window.__early !== null"));
    EXPECT_EQ(js("window.__early"), (json{{"ok", false}, {"error", "Invalid native browser request."}}));
    js("window.__answer = null; window.webkit.messageHandlers.zentrovaLink.postMessage({type: 'back', tabId: 't'})"
       ".then(a => { window.__answer = a; }), 0");
    ASSERT_TRUE(wait_for_page(*view, "window.__answer !== null"));
    EXPECT_EQ(js("window.__answer"),
              (json{{"ok", false}, {"error", std::string(native_browser::k_tab_closed)}}));
    // The page's acceptor keeps the newest snapshot.
    EXPECT_EQ(js("window.__ZENTROVA_ACCEPT_NATIVE_DEVICE_SETTINGS__({revision: 0}).revision"), g_shared->pushes.load());

    // A token that is not the document's is refused.
    EXPECT_EQ(call("native_browser_request",
                   {{"message", {{"type", "back"}, {"tabId", "t"}}}, {"token", platform::crypto::uuid_v4()}}),
              (json{{"err", std::string(native_browser_command::k_browser_unavailable)}}));

    // A reload is the same document, announced to again.
    std::uint64_t generation = g_shared->bridge->fields.lock()->document_generation;
    int before = pushes();
    leave();
    ASSERT_TRUE(view->reload());
    heard = announcement_since(before, "/app/");
    ASSERT_EQ(heard.size(), 3u) << heard.dump();
    EXPECT_EQ(heard[0]["what"], "ready");
    EXPECT_EQ(token(), first_token);
    EXPECT_GT(g_shared->bridge->fields.lock()->document_generation, generation);

    // A page of the same origin outside the base gets no adapter and hears
    // nothing, not even after a later announcement to the dashboard.
    js("sessionStorage.clear(); 0");
    leave();
    ASSERT_TRUE(view->navigate(url("/other/page")));
    ASSERT_TRUE(wait_for_page(*view, "!window.__left && location.pathname === '/other/page' && "
                                     "document.readyState === 'complete'"));
    before = settled_pushes();
    ASSERT_TRUE(view->navigate(url("/app/")));
    heard = announcement_since(before, "/app/");
    EXPECT_EQ(heard.size(), 3u) << heard.dump();
    const json seen = js("JSON.parse(sessionStorage.getItem('seen'))");
    json outside = json::array();
    for (const auto& entry : seen) {
        if (entry["path"] == "/other/page") outside.push_back(entry["what"]);
    }
    EXPECT_EQ(outside, json::array({"no-adapter"})) << seen.dump();

    // The dashboard bridged again by force is a new document: the page that
    // still shows, set up under the earlier token, is refused and told
    // nothing more.
    auto forced = bridge_ns::enable_native_browser(*g_shared->bridge, *handle, *platform::url::Url::parse(url("/app/")),
                                                   true);
    ASSERT_TRUE(forced && *forced);
    EXPECT_NE(*bridge_ns::is_tracked_bridge_webview(*g_shared->bridge), first_token);
    EXPECT_EQ(call("native_browser_request", {{"message", {{"type", "back"}, {"tabId", "t"}}}, {"token", first_token}}),
              (json{{"err", std::string(native_browser_command::k_browser_unavailable)}}));
    before = pushes();
    leave();
    ASSERT_TRUE(view->reload());
    // The page's loads carry the earlier token, so none of them starts an
    // announcement: once it has loaded, nothing more can reach it.
    ASSERT_TRUE(wait_for_page(*view, "!window.__left && document.readyState === 'complete' && window.__log.length > 0"));
    EXPECT_EQ(js("window.__log.map(e => e.what)"), json::array({"adapter"}));
    EXPECT_EQ(settled_pushes(), before);

    // One grant per origin, however often a dashboard of it is bridged.
    const std::string origin = url("");
    EXPECT_EQ(grants_for(origin), 1u);
    heard = open_and_hear(url("/app/", "localhost"), "/app/");
    EXPECT_EQ(heard.size(), 3u) << heard.dump();
    open_and_hear(url("/app/", "localhost"), "/app/");
    EXPECT_EQ(grants_for(origin), 1u);
    EXPECT_EQ(grants_for(url("", "localhost")), 1u);
}

// Work for a web view on the main thread: a post from the run time gets its
// reply; one made on the main thread has run when it returns; a main thread
// busy past the deadline gives the browser's sentence while the work still
// happens later; work for a view that closed before it ran never runs.
struct Probe {
    std::atomic<bool> posted{false};
    std::atomic<bool> ran{false};
};

boost::asio::awaitable<platform::Result<std::string>> post_and_wait(korvi::WebView target, std::shared_ptr<Probe> probe) {
    auto posted = dispatch::post_to_main_thread(target, [probe](WebKitWebView* webkit) {
        probe->ran = true;
        const char* uri = webkit_web_view_get_uri(webkit);
        return std::string(uri ? uri : "");
    });
    probe->posted = true;
    if (!posted) co_return std::unexpected(posted.error());
    co_return co_await dispatch::await_main_thread_reply(target.app(), std::move(*posted));
}

TEST_F(NativeBrowserInApp, MainThreadWorkAnswersWithinItsDeadline) {
    // From the run time: the reply comes once the main loop runs the work.
    auto probe = std::make_shared<Probe>();
    auto reply = run(post_and_wait(*view, probe));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, *view->url());

    // On the main thread: done before the post returns.
    bool inline_ran = false;
    auto receiver = dispatch::post_to_main_thread(*view, [&inline_ran](WebKitWebView*) { return inline_ran = true; });
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(inline_ran);
    auto ready = receiver->try_receive();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);

    // The main thread held up past the deadline.
    g_shared->timing->limit = 200ms;
    probe = std::make_shared<Probe>();
    auto outcome = std::make_shared<Outcome<platform::Result<std::string>>>();
    (*app_runtime::app_runtime(*handle))->spawn(deliver(post_and_wait(*view, probe), outcome));
    while (!outcome->done.load()) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(*outcome->value);
    EXPECT_EQ(outcome->value->error().message, dispatch::k_browser_did_not_respond);
    EXPECT_FALSE(probe->ran.load());
    EXPECT_TRUE(pump_until([&] { return probe->ran.load(); })) << "the work still runs once the loop turns";

    // A view closed before its work ran.
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    auto doomed = window->add_child_webview("inline-browser-" + platform::crypto::uuid_v4(), korvi::WebViewSettings{});
    ASSERT_TRUE(doomed) << doomed.error().message;
    g_shared->timing->limit = 30s;
    probe = std::make_shared<Probe>();
    outcome = std::make_shared<Outcome<platform::Result<std::string>>>();
    (*app_runtime::app_runtime(*handle))->spawn(deliver(post_and_wait(*doomed, probe), outcome));
    while (!probe->posted.load()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(doomed->close());
    ASSERT_TRUE(pump_until([&] { return outcome->done.load(); }));
    ASSERT_FALSE(*outcome->value);
    EXPECT_EQ(outcome->value->error().message, dispatch::k_browser_tab_closed);
    EXPECT_FALSE(probe->ran.load());

    // Script evaluation waits the same way.
    auto value = run(dispatch::evaluate_script_for_reply(*view, "({sum: 1 + 1})"));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, (json{{"sum", 2}}));
    auto thrown = run(dispatch::evaluate_script_for_reply(*view, "(() => { throw new Error('no'); })()"));
    EXPECT_FALSE(thrown);
}

// --- the desktop-sharing change and the bridge ---

// A main-thread step that looks at the bridge, posted from the run time.
boost::asio::awaitable<platform::Result<bool>> bridge_view_is_current(korvi::WebView target) {
    auto posted = dispatch::post_to_main_thread(target, [app = target.app(), target](WebKitWebView*) {
        return bridge_ns::native_browser_view_is_current(app, target);
    });
    if (!posted) co_return std::unexpected(posted.error());
    co_return co_await dispatch::await_main_thread_reply(target.app(), std::move(*posted));
}

// The dashboard's desktop-sharing change writes its preference to a keyring
// that keeps the write waiting, as a locked one does while it asks the user.
// The main window goes on meanwhile: a main-thread step that reads the
// bridge answers, and a load of the dashboard finishes. The load made the
// bridged document a new one, so the change then answers that the document
// changed; what it wrote stays written.
TEST_F(NativeBrowserInApp, ADesktopSharingChangeWaitingOnTheKeyringHoldsUpNoMainWindowWork) {
    open_and_hear(url("/app/"), "/app/");
    std::uint64_t generation = 0;
    {
        auto fields = g_shared->bridge->fields.lock();
        ASSERT_TRUE(fields->document && fields->ready);
        generation = fields->document_generation;
    }
    auto keyring = std::make_shared<app_test::HeldKeyring::Record>();
    desktop_node::DesktopNode node;
    node.store = std::make_shared<saved_gateways::SavedGatewayStore>("org.zentrova.korvi.gateway-profiles.test",
                                                                     std::make_unique<app_test::HeldKeyring>(keyring));
    node.wake = std::make_shared<desktop_node::WakeChannel>();
    auto change = std::async(std::launch::async, [&] {
        return blocking_tasks::set_desktop_sharing_for_document(*g_shared->bridge, node, generation, true);
    });
    ASSERT_TRUE(keyring->wait_for_write());

    auto current = run(bridge_view_is_current(*view));
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_TRUE(*current);
    EXPECT_TRUE(keyring->holding()) << "the main-thread step waited for the keyring";

    const int before = settled_pushes();
    leave();
    ASSERT_TRUE(view->reload());
    ASSERT_TRUE(wait_for_page(*view, "!window.__left && document.readyState === 'complete'"));
    EXPECT_TRUE(keyring->holding()) << "the page load waited for the keyring";

    keyring->release();
    auto answer = change.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The desktop settings document changed.");
    EXPECT_EQ(node.state->lock()->enabled, std::optional<bool>(true));
    // The reload's announcements, before the next case looks at the page.
    announcement_since(before, "/app/");
}

// --- the tab layer and a tab's signals ---

boost::asio::awaitable<platform::Result<void>> present(korvi::AppHandle app, native_browser::BrowserTab tab,
                                                       std::optional<Rect> rect) {
    auto main = app.get_webview("main");
    if (!main) co_return platform::fail("no main view");
    auto installed = co_await dispatch::run_on_view(*main, &surface::install_dashboard_browser_overlay);
    if (!installed) co_return std::unexpected(installed.error());
    auto browser = app.state<native_browser::NativeBrowserState>();
    auto inner = co_await browser->lock();
    if (!native_browser::find_browser_tab_by_id(inner->tabs, tab.id)) inner->tabs.push_back(tab);
    inner->presentations.erase("panel");
    if (rect) inner->presentations["panel"] = {tab.id, *rect, ++inner->presentationSequence};
    co_return co_await surface::sync_browser_surface_layout(app, *inner);
}

boost::asio::awaitable<std::size_t> tab_count(korvi::AppHandle app) {
    auto inner = co_await app.state<native_browser::NativeBrowserState>()->lock();
    co_return inner->tabs.size();
}

// The colour at a point of the window as the X server shows it, native
// views included, from a screenshot saved under the artifacts.
std::string colour_at(GtkWidget* window, int x, int y, const std::string& name) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return "no window";
    const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "native-browser";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (name + ".png");
    const std::string shot = "import -silent -window " + std::to_string(gdk_x11_window_get_xid(gdk)) + " " +
                             file.string() + " 2>/dev/null";
    if (std::system(shot.c_str()) != 0) return "no screenshot";
    const std::string point = std::to_string(x) + "," + std::to_string(y);
    const std::string read = "convert " + file.string() + " -format '%[fx:int(255*p{" + point + "}.r)],%[fx:int(255*p{" +
                             point + "}.g)],%[fx:int(255*p{" + point + "}.b)]' info:- 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(read.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// A loopback port nothing listens on: one the system just handed out.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Until the window shows `wanted` at the point. The screenshots are taken
// half a second apart, with the loop turning in between: the X server is
// busy while one is taken, and the tab's page is drawn meanwhile.
bool shows(GtkWidget* window, int x, int y, const std::string& wanted, const std::string& name) {
    auto next = std::chrono::steady_clock::now();
    bool seen = false;
    pump_until([&] {
        if (!seen && std::chrono::steady_clock::now() >= next) {
            next = std::chrono::steady_clock::now() + 500ms;
            seen = colour_at(window, x, y, name) == wanted;
        }
        return seen;
    }, 30);
    return seen;
}

TEST_F(NativeBrowserInApp, ATabLiesOverTheDashboardAtItsClippedRectangle) {
    open_and_hear(url("/app/"), "/app/");
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);

    // A tab's view, made as the tabs make theirs: a child of the main
    // window, hidden until it is placed.
    native_browser::BrowserTab tab;
    tab.id = "tab-1";
    tab.label = "inline-browser-" + platform::crypto::uuid_v4();
    tab.openedBy = "web";
    korvi::WebViewSettings settings;
    settings.url = url("/tabs/red");
    auto tab_view = window->add_child_webview(tab.label, std::move(settings));
    ASSERT_TRUE(tab_view) << tab_view.error().message;
    GtkWidget* native = GTK_WIDGET(tab_view->webkit_view());
    gtk_widget_hide(native);
    ASSERT_TRUE(wait_for_page(*tab_view, "document.readyState === 'complete' && document.title === 'Red tab'"));

    // Its signals reach their owners: the property watch, and the loads.
    auto property_changes = std::make_shared<int>(0);
    auto loads = std::make_shared<std::vector<wiring::LoadReport>>();
    ASSERT_TRUE(run(dispatch::run_on_view(*tab_view, [property_changes](WebKitWebView* webkit) {
        return wiring::watch_browser_tab_properties(webkit, [property_changes] { ++*property_changes; });
    })));
    ASSERT_TRUE(run(dispatch::run_on_view(*tab_view, [loads](WebKitWebView* webkit) {
        return wiring::watch_window_loads(webkit, [loads](wiring::LoadReport report) { loads->push_back(report); });
    })));

    // Placed in the dashboard's layer at its rectangle, part of which lies
    // outside the window.
    auto placed = run(present(*handle, tab, Rect{-50, 40, 300, 200}));
    ASSERT_TRUE(placed) << placed.error().message;
    GtkWidget* layer = gtk_widget_get_parent(native);
    ASSERT_TRUE(GTK_IS_FIXED(layer));
    GtkWidget* overlay = gtk_widget_get_parent(layer);
    ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
    EXPECT_EQ(std::string(gtk_widget_get_name(overlay)), surface::k_overlay_name);
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view->webkit_view())), overlay);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(native) && gtk_widget_get_mapped(native); }));
    // A view that was hidden when it was placed gets its rectangle from the
    // layer's next layout pass, before it is drawn.
    GtkAllocation allocation{};
    EXPECT_TRUE(pump_until([&] {
        gtk_widget_get_allocation(native, &allocation);
        return allocation.x == 0 && allocation.y == 40 && allocation.width == 250 && allocation.height == 200;
    })) << allocation.x << "," << allocation.y << " " << allocation.width << "x" << allocation.height;

    GtkWidget* top = GTK_WIDGET(window->gtk_window());
    EXPECT_TRUE(shows(top, 125, 140, "255,0,0", "tab-at-its-rectangle"))
        << colour_at(top, 125, 140, "tab-at-its-rectangle");
    EXPECT_EQ(colour_at(top, 400, 140, "beside-the-tab"), "255,255,255") << "the dashboard shows beside the tab";
    EXPECT_EQ(colour_at(top, 125, 300, "below-the-tab"), "255,255,255");

    // Installing the layer again leaves the one there is.
    ASSERT_TRUE(run(dispatch::run_on_view(*view, &surface::install_dashboard_browser_overlay)));
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view->webkit_view())), overlay);

    // The tab's view moves: its properties change, the load is reported,
    // and its history reads back and can be walked.
    const int changes_before = *property_changes;
    ASSERT_TRUE(tab_view->navigate(url("/tabs/blue")));
    ASSERT_TRUE(wait_for_page(*tab_view, "document.title === 'Blue tab' && document.readyState === 'complete'"));
    ASSERT_TRUE(pump_until([&] { return !loads->empty() && loads->back() == wiring::LoadReport::finished; }));
    EXPECT_EQ(*loads, (std::vector<wiring::LoadReport>{wiring::LoadReport::started, wiring::LoadReport::finished}));
    EXPECT_GT(*property_changes, changes_before);
    // The view's title property can follow the document's a little after a
    // script has seen it.
    ASSERT_TRUE(pump_until([&] {
        auto state = tab_view->navigation_state();
        return state && state->title == "Blue tab";
    }));
    auto navigation = run(wiring::read_navigation_state(*tab_view));
    ASSERT_TRUE(navigation) << navigation.error().message;
    EXPECT_EQ(navigation->uri, url("/tabs/blue"));
    EXPECT_EQ(navigation->title, "Blue tab");
    EXPECT_TRUE(navigation->can_go_back);
    EXPECT_FALSE(navigation->can_go_forward);
    ASSERT_TRUE(run(wiring::apply_browser_view_action(*tab_view, wiring::ViewAction::back)));
    ASSERT_TRUE(wait_for_page(*tab_view, "document.title === 'Red tab' && document.readyState === 'complete'"));
    auto snapshot = run(wiring::snapshot_visible_region(*tab_view));
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    auto png = platform::crypto::base64_decode(*snapshot);
    ASSERT_TRUE(png);

    // The picture is of the page gone back to, red through, at the view's size.
    const test_support::PngPixels picture(*png);
    ASSERT_EQ(picture.error(), "");
    EXPECT_EQ(json({picture.width(), picture.height()}), eval(*tab_view, "[innerWidth, innerHeight]"));
    for (const auto& [x, y] : {std::pair{0, 0}, {picture.width() / 2, picture.height() / 2},
                               {picture.width() - 1, picture.height() - 1}}) {
        EXPECT_EQ(picture.at(x, y), (test_support::Rgb{255, 0, 0})) << x << "," << y;
    }
    loads->clear();
    ASSERT_TRUE(tab_view->navigate("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    ASSERT_TRUE(pump_until([&] { return loads->size() >= 2; }));
    EXPECT_EQ(*loads, (std::vector<wiring::LoadReport>{wiring::LoadReport::started, wiring::LoadReport::failed}));

    // While the main window shows no bridged dashboard the tab stays hidden;
    // with no presentation it is hidden too.
    leave();
    ASSERT_TRUE(view->navigate(url("/other/page")));
    ASSERT_TRUE(wait_for_page(*view, "!window.__left && location.pathname === '/other/page' && "
                                     "document.readyState === 'complete'"));
    ASSERT_TRUE(run(present(*handle, tab, Rect{10, 10, 100, 100})));
    EXPECT_FALSE(gtk_widget_get_visible(native));
    const int before = settled_pushes();
    ASSERT_TRUE(view->navigate(url("/app/")));
    announcement_since(before, "/app/");
    ASSERT_TRUE(run(present(*handle, tab, Rect{10, 10, 100, 100})));
    EXPECT_TRUE(gtk_widget_get_visible(native));
    ASSERT_TRUE(run(present(*handle, tab, std::nullopt)));
    EXPECT_FALSE(gtk_widget_get_visible(native));

    // The layer taken apart: the tab view goes back to the window's box,
    // hidden, and so does the dashboard.
    ASSERT_TRUE(run(present(*handle, tab, Rect{10, 10, 100, 100})));
    surface::post_remove_dashboard_browser_overlay(*view);
    GtkWidget* box = GTK_WIDGET(window->content_box());
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view->webkit_view())), box);
    EXPECT_EQ(gtk_widget_get_parent(native), box);
    EXPECT_FALSE(gtk_widget_get_visible(native));

    // Another dashboard takes the window: its first announcement closes the
    // tabs of the earlier document and tells the page of the empty list.
    ASSERT_EQ(run(tab_count(*handle)), 1u);
    json heard = open_and_hear(url("/app/?next"), "/app/");
    ASSERT_EQ(heard.size(), 3u) << heard.dump();
    EXPECT_EQ(heard[1]["detail"]["tabs"], json::array());
    EXPECT_FALSE(handle->get_webview(tab.label));
    EXPECT_EQ(run(tab_count(*handle)), 0u);
    EXPECT_FALSE(g_shared->bridge->fields.lock()->tabs_stale);
}


// --- the dashboard's requests ---

boost::asio::awaitable<std::string> label_of(korvi::AppHandle app, std::string id) {
    auto inner = co_await app.state<native_browser::NativeBrowserState>()->lock();
    auto* tab = native_browser::find_browser_tab_by_id(inner->tabs, id);
    co_return tab ? tab->label : std::string();
}

boost::asio::awaitable<std::vector<native_browser::BrowserTab>> all_tabs(korvi::AppHandle app) {
    auto inner = co_await app.state<native_browser::NativeBrowserState>()->lock();
    co_return inner->tabs;
}

json error(std::string_view sentence) { return json{{"ok", false}, {"error", std::string(sentence)}}; }
const json k_ok = json{{"ok", true}};

// The width and height a PNG's header gives.
std::pair<unsigned, unsigned> png_size(const std::vector<std::uint8_t>& png) {
    if (png.size() < 24) return {0, 0};
    const auto word = [&](std::size_t at) {
        return (unsigned(png[at]) << 24) | (unsigned(png[at + 1]) << 16) | (unsigned(png[at + 2]) << 8) | png[at + 3];
    };
    return {word(16), word(20)};
}

TEST_F(NativeBrowserInApp, EveryRequestOfTheDashboardGetsItsAnswer) {
    open_and_hear(url("/app/?requests"), "/app/");
    const std::string red = url("/tabs/red");

    // Opening, and reusing the tab that serves a session at an address.
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "a"}, {"url", red}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "a"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].id === 'a' && tabs[0].title === 'Red tab' && !tabs[0].loading"));
    json record = js("window.__ZENTROVA_NATIVE_BROWSER__.tabs[0]");
    // Its history holds the blank page it started on.
    record.erase("canGoBack");
    EXPECT_EQ(record, (json{{"id", "a"}, {"sessionKey", "s"}, {"url", red}, {"title", "Red tab"}, {"loading", false},
                            {"canGoForward", false}, {"openedBy", "web"}}));
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "b"}, {"url", red}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "a"}}));
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "blank"}, {"url", "about:blank"}, {"sessionKey", ""}}),
              (json{{"ok", true}, {"tabId", "blank"}}));
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "blank"}, {"url", "about:blank"}, {"sessionKey", ""}}),
              error(native_browser_tabs::k_tab_exists));
    EXPECT_EQ(post({{"type", "open"}, {"tabId", " a"}, {"url", red}, {"sessionKey", "s"}}),
              error(native_browser::k_invalid_identifier));
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "c"}, {"url", "file:///etc/passwd"}, {"sessionKey", "s"}}),
              error(native_browser::k_http_only));
    ASSERT_TRUE(published("tabs.length === 2 && tabs[1].id === 'blank' && !tabs[1].loading"));

    // Presented in a panel: laid over the dashboard at its bounds.
    EXPECT_EQ(post({{"type", "present"}, {"scope", "left"}, {"tabId", "a"},
                    {"rect", {{"x", 20}, {"y", 30}, {"width", 200}, {"height", 150}}}, {"visible", true}}),
              k_ok);
    auto tab_view = handle->get_webview(run(label_of(*handle, "a")));
    ASSERT_TRUE(tab_view);
    GtkWidget* native = GTK_WIDGET(tab_view->webkit_view());
    GtkAllocation allocation{};
    EXPECT_TRUE(pump_until([&] {
        gtk_widget_get_allocation(native, &allocation);
        return gtk_widget_get_mapped(native) && allocation.x == 20 && allocation.y == 30 && allocation.width == 200 &&
               allocation.height == 150;
    })) << allocation.x << "," << allocation.y << " " << allocation.width << "x" << allocation.height;
    EXPECT_EQ(post({{"type", "present"}, {"scope", "left"}, {"tabId", "a"},
                    {"rect", json::array({0, 0, -1, 10})}, {"visible", true}}),
              error(native_browser_execution::k_invalid_bounds));

    // Through its history.
    EXPECT_EQ(post({{"type", "navigate"}, {"tabId", "a"}, {"url", url("/tabs/blue")}}), k_ok);
    ASSERT_TRUE(published("tabs[0].title === 'Blue tab' && tabs[0].canGoBack && !tabs[0].loading"));
    EXPECT_EQ(post({{"type", "back"}, {"tabId", "a"}}), k_ok);
    ASSERT_TRUE(published("tabs[0].title === 'Red tab' && tabs[0].canGoForward"));
    EXPECT_EQ(post({{"type", "forward"}, {"tabId", "a"}}), k_ok);
    ASSERT_TRUE(published("tabs[0].title === 'Blue tab' && !tabs[0].canGoForward"));
    EXPECT_EQ(post({{"type", "reload"}, {"tabId", "a"}}), k_ok);
    EXPECT_EQ(post({{"type", "stop"}, {"tabId", "a"}}), k_ok);
    EXPECT_EQ(post({{"type", "back"}, {"tabId", "gone"}}), error(native_browser::k_tab_closed));

    // A snapshot of its visible region, at the size it is shown.
    ASSERT_TRUE(wait_for_page(*tab_view, "document.readyState === 'complete' && document.title === 'Blue tab'"));
    json snapshot = post({{"type", "snapshot"}, {"tabId", "a"}});
    ASSERT_TRUE(snapshot.value("ok", false)) << snapshot.dump();
    EXPECT_EQ(snapshot["cssWidth"], 200);
    EXPECT_EQ(snapshot["cssHeight"], 150);
    const std::string data_url = snapshot["dataUrl"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(data_url.starts_with(prefix));
    auto png = platform::crypto::base64_decode(data_url.substr(prefix.size()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png_size(*png), (std::pair<unsigned, unsigned>{200, 150}));

    // The element under a point.
    EXPECT_EQ(post({{"type", "navigate"}, {"tabId", "a"}, {"url", url("/tabs/form")}}), k_ok);
    ASSERT_TRUE(published("tabs[0].title === 'Form tab' && !tabs[0].loading"));
    ASSERT_TRUE(wait_for_page(*tab_view, "document.readyState === 'complete' && document.title === 'Form tab'"));
    EXPECT_EQ(post({{"type", "inspect"}, {"tabId", "a"}, {"x", 10}, {"y", 10.5}}),
              (json{{"ok", true},
                    {"node",
                     {{"tag", "button"}, {"id", "go"}, {"classes", json::array({"a", "b", "c", "d", "e", "f"})},
                      {"role", "button"}, {"name", "Go now"},
                      {"rect", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 50}}}, {"focusable", true}}}}));
    json named = post({{"type", "inspect"}, {"tabId", "a"}, {"x", 10}, {"y", 70}});
    EXPECT_EQ(named["node"]["name"], std::string(120, 'x')) << named.dump();
    EXPECT_EQ(named["node"]["focusable"], false);
    named = post({{"type", "inspect"}, {"tabId", "a"}, {"x", 10}, {"y", 100}});
    EXPECT_EQ(named["node"]["name"], std::string(119, 'y')) << named.dump();
    EXPECT_EQ(post({{"type", "inspect"}, {"tabId", "a"}, {"x", 10}, {"y", 5000}}),
              (json{{"ok", true}, {"node", nullptr}}));
    EXPECT_EQ(post({{"type", "inspect"}, {"tabId", "a"}, {"x", -1}, {"y", 5}}),
              error(native_browser_execution::k_invalid_coordinates));

    // Saved under the name the user picks, with nothing else left behind.
    const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "native-browser" / "downloads";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto& dialogs = *g_shared->dialogs;
    {
        std::lock_guard lock(dialogs.mutex);
        dialogs.save_rule = [dir](const korvi::SaveFileDialog&) { return std::optional(dir / "saved.html"); };
    }
    EXPECT_EQ(post({{"type", "download"}, {"tabId", "a"}}), (json{{"ok", true}, {"cancelled", false}}));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"saved.html"});
    EXPECT_EQ(test_support::read_file(dir / "saved.html"), k_form_tab);
    {
        std::lock_guard lock(dialogs.mutex);
        EXPECT_EQ(dialogs.saves.back().title, native_browser_downloads::k_dialog_title);
        EXPECT_EQ(dialogs.saves.back().accept_label, "Save");
        EXPECT_EQ(dialogs.saves.back().cancel_label, "Cancel");
        dialogs.save_rule = nullptr;
    }

    // One download a tab at a time; a dialog cancelled saves nothing.
    std::size_t asked = dialogs.saves.size();
    post_async("first", {{"type", "download"}, {"tabId", "a"}});
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(dialogs.mutex);
        return dialogs.saves.size() > asked;
    }));
    EXPECT_EQ(post({{"type", "download"}, {"tabId", "a"}}), error(native_browser_execution::k_download_running));
    ASSERT_TRUE(korvi::TestDialogBackend::answer_save_file(dialogs, std::nullopt));
    EXPECT_EQ(answer_of("first"), (json{{"ok", true}, {"cancelled", true}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

    // A page the server refuses is never offered to save.
    EXPECT_EQ(post({{"type", "navigate"}, {"tabId", "a"}, {"url", url("/tabs/missing")}}), k_ok);
    ASSERT_TRUE(published("tabs[0].title === 'Missing' && !tabs[0].loading"));
    asked = dialogs.saves.size();
    EXPECT_EQ(post({{"type", "download"}, {"tabId", "a"}}), error(native_browser_downloads::k_not_downloadable));
    EXPECT_EQ(dialogs.saves.size(), asked);
    EXPECT_EQ(post({{"type", "download"}, {"tabId", "blank"}}), error(native_browser_downloads::k_not_a_web_page));

    // Links open with the system's handler, only those that may.
    EXPECT_EQ(post({{"type", "open-link"}, {"url", "mailto:someone@example.com"}, {"target", "external"}}), k_ok);
    EXPECT_EQ(post({{"type", "open-link"}, {"url", "https://example.com/a b"}, {"target", "external"}}), k_ok);
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x",
                                "https://user:secret@example.com/"}) {
        EXPECT_EQ(post({{"type", "open-link"}, {"url", refused}, {"target", "external"}}),
                  error(native_browser_command::k_invalid_link))
            << refused;
    }
    EXPECT_EQ(post({{"type", "open-link"}, {"url", "https://example.com/"}, {"target", "tab"}}),
              error(native_browser_command::k_invalid_link));
    {
        std::lock_guard lock(g_shared->links_mutex);
        EXPECT_EQ(g_shared->links,
                  (std::vector<std::string>{"mailto:someone@example.com", "https://example.com/a%20b"}));
        g_shared->handler_failure = "no application handles the link";
    }
    // A handler that fails is reported with its own words, not as opened.
    EXPECT_EQ(post({{"type", "open-link"}, {"url", "https://example.com/help"}, {"target", "external"}}),
              error("Could not open the external link: could not open https://example.com/help: "
                    "no application handles the link"));
    {
        std::lock_guard lock(g_shared->links_mutex);
        g_shared->handler_failure.reset();
        EXPECT_EQ(g_shared->links.size(), 2u);
    }

    // Released, the tab is hidden; closed, it is gone from the list.
    EXPECT_EQ(post({{"type", "release-scope"}, {"scope", "left"}}), k_ok);
    EXPECT_FALSE(gtk_widget_get_visible(native));
    EXPECT_EQ(post({{"type", "close"}, {"tabId", "a"}}), k_ok);
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].id === 'blank'"));
    EXPECT_FALSE(handle->get_webview(tab_view->label()));
}

// Holds the registry's lock until the gate opens, as a long request does.
boost::asio::awaitable<void> hold_registry(korvi::AppHandle app, std::shared_ptr<platform::async::AsyncSemaphore> gate,
                                           std::shared_ptr<std::atomic<bool>> held) {
    auto inner = co_await app.state<native_browser::NativeBrowserState>()->lock();
    *held = true;
    (void)co_await gate->acquire();
}

boost::asio::awaitable<void> registry_free(korvi::AppHandle app) {
    (void)co_await app.state<native_browser::NativeBrowserState>()->lock();
}

// A window drag: window "main" resized again and again while the registry
// is busy. Once it is free, the tabs are laid out once, for the size the
// window ended at, and a tab request made during the drag waits for that
// one layout at most.
TEST_F(NativeBrowserInApp, AWindowDragLaysTheTabsOutOnceAndTheDashboardWaitsForNoPileOfLayouts) {
    open_and_hear(url("/app/?resize"), "/app/");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "r"}, {"url", url("/tabs/red")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "r"}}));
    EXPECT_EQ(post({{"type", "present"}, {"scope", "drag"}, {"tabId", "r"},
                    {"rect", {{"x", 10}, {"y", 10}, {"width", 200}, {"height", 100}}}, {"visible", true}}),
              k_ok);
    auto tab_view = handle->get_webview(run(label_of(*handle, "r")));
    ASSERT_TRUE(tab_view);
    GtkWidget* native = GTK_WIDGET(tab_view->webkit_view());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(native); }));

    auto gate = std::make_shared<platform::async::AsyncSemaphore>(0);
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto runtime = app_runtime::app_runtime(*handle);
    ASSERT_TRUE(runtime);
    (*runtime)->spawn(hold_registry(*handle, gate, held));
    ASSERT_TRUE(pump_until([&] { return held->load(); }));

    // The drag: each step a real resize of the window, seen by the handler
    // once the window has been allocated its new width.
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    GtkWindow* gtk = window->gtk_window();
    const auto allocated_width = [gtk] { return gtk_widget_get_allocated_width(GTK_WIDGET(gtk)); };
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk, &width, &height);
    ASSERT_EQ(allocated_width(), width);
    constexpr int k_steps = 20;
    for (int step = 1; step <= k_steps; ++step) {
        gtk_window_resize(gtk, width + 4 * step, height);
        ASSERT_TRUE(pump_until([&] { return allocated_width() == width + 4 * step; })) << "step " << step;
    }

    // A request of the dashboard while the drag's layouts wait.
    const std::uint64_t generation = g_shared->bridge->fields.lock()->document_generation;
    auto answer = std::make_shared<Outcome<platform::Result<json>>>();
    (*runtime)->spawn(deliver(native_browser_execution::execute_native_browser_request(
                                  *handle, generation, json{{"type", "stop"}, {"tabId", "r"}}),
                              answer));

    // Each layout places the tab at its size anew: the size request, taken
    // back after each placement, counts them.
    int placements = 0;
    const auto count_placements = [&] {
        int w = 0;
        int h = 0;
        gtk_widget_get_size_request(native, &w, &h);
        if (w == 200 && h == 100) {
            ++placements;
            gtk_widget_set_size_request(native, 1, 1);
        }
    };
    gtk_widget_set_size_request(native, 1, 1);
    gate->release();
    ASSERT_TRUE(pump_until([&] {
        count_placements();
        return answer->done.load();
    }));
    ASSERT_TRUE(*answer->value) << answer->value->error().message;
    EXPECT_EQ(**answer->value, k_ok);
    EXPECT_LE(placements, 1) << "the request waited behind " << placements << " layouts";

    auto free = std::make_shared<std::atomic<bool>>(false);
    (*runtime)->spawn(deliver_done(registry_free(*handle), free));
    ASSERT_TRUE(pump_until([&] {
        count_placements();
        return free->load();
    }));
    count_placements();
    EXPECT_EQ(placements, 1) << "layouts after a drag of " << k_steps << " steps";
    // Placed for the size the window ended at, and shown.
    EXPECT_TRUE(gtk_widget_get_visible(native));

    gtk_window_resize(gtk, width, height);
    EXPECT_TRUE(pump_until([&] { return allocated_width() == width; }));
}

// Frames of a tab's page move on their own: their moves are not the tab's,
// and they show what pages may frame. The tab keeps its address and ends its
// load with its page; a move of its main frame to a blob: document is still
// held where it is.
TEST_F(NativeBrowserInApp, FramesOfATabsPageLoadWithoutMovingTheTab) {
    open_and_hear(url("/app/?frames"), "/app/");
    const std::string framed = url("/tabs/framed");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "f"}, {"url", framed}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "f"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Framed tab' && !tabs[0].loading"));
    auto tab_view = handle->get_webview(run(label_of(*handle, "f")));
    ASSERT_TRUE(tab_view);
    ASSERT_TRUE(wait_for_page(*tab_view, "window.__frames.length === 2"))
        << eval(*tab_view, "JSON.stringify(window.__frames)");
    EXPECT_EQ(eval(*tab_view, "window.__frames.slice().sort()"), json::array({"blob frame", "data frame"}));

    // Every frame's move was decided before the last frame loaded.
    auto tabs = run(all_tabs(*handle));
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].url, framed);
    EXPECT_FALSE(tabs[0].loading);
    EXPECT_TRUE(published("tabs[0].url === " + json(framed).dump() + " && !tabs[0].loading"))
        << js("JSON.stringify(window.__ZENTROVA_NATIVE_BROWSER__.tabs)");
    // The tab still serves the address it shows.
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "g"}, {"url", framed}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "f"}}));

    // The main frame itself may not show a blob: document: its answer is
    // refused once WebKit names the frame, and the page stays.
    auto failures = std::make_shared<std::vector<int>>();
    const gulong watch = g_signal_connect_data(
        tab_view->webkit_view(), "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
            static_cast<std::vector<int>*>(data)->push_back(error ? error->code : 0);
            return FALSE;
        }),
        failures.get(), nullptr, GConnectFlags(0));
    eval(*tab_view, "location.href = URL.createObjectURL(new Blob(['<title>Blob page</title>'],"
                    " {type: 'text/html'})); true");
    EXPECT_TRUE(pump_until([&] { return !failures->empty(); }));
    g_signal_handler_disconnect(tab_view->webkit_view(), watch);
    ASSERT_EQ(*failures, std::vector<int>{WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE});
    EXPECT_EQ(eval(*tab_view, "document.title"), "Framed tab");
    tabs = run(all_tabs(*handle));
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].url, framed);
    EXPECT_FALSE(tabs[0].loadFailed);
}

// --- downloads cut short ---

// Serves each path as a page the first time and as a download after that:
// the download's headers and half its body, then, as the test says, the
// other half (the download finishes) or the end of the connection (it
// fails).
class HalfwayServer {
public:
    HalfwayServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_listener, 16);
        m_acceptor = std::thread([this] { accept_all(); });
    }
    ~HalfwayServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_acceptor.join();
        for (auto& connection : m_connections) connection.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Until a download waits for its second half.
    bool download_waits() {
        std::unique_lock lock(m_mutex);
        return m_waiting > 0;
    }
    void finish() { decide(true); }
    void fail() { decide(false); }

private:
    void decide(bool finish) {
        {
            std::lock_guard lock(m_mutex);
            m_decisions.push_back(finish);
        }
        m_changed.notify_all();
    }
    void accept_all() {
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }
    static void send_all(int fd, const std::string& text) {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        bool download = false;
        {
            std::lock_guard lock(m_mutex);
            download = m_seen[path]++ > 0;
        }
        if (path == "/favicon.ico") {
            send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (!download) {
            const std::string page = "<!doctype html><title>Asset page</title>";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        } else {
            // WebKit reads 512 bytes to sniff the content before it hands
            // the response on.
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=asset.bin\r\nContent-Length: 2048\r\n"
                         "Connection: close\r\n\r\n" + std::string(1024, 'a'));
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_changed.wait(lock, [&] { return m_stopping || !m_decisions.empty(); });
            --m_waiting;
            const bool finish = !m_stopping && m_decisions.front();
            if (!m_decisions.empty()) m_decisions.pop_front();
            lock.unlock();
            if (finish) send_all(fd, std::string(1024, 'b'));
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_connections;
    std::map<std::string, int> m_seen;
    std::deque<bool> m_decisions;
    int m_waiting = 0;
    bool m_stopping = false;
};

std::size_t closed_dialogs() {
    std::lock_guard lock(g_shared->dialogs->mutex);
    return g_shared->dialogs->closed_saves;
}

std::size_t shown_dialogs() {
    std::lock_guard lock(g_shared->dialogs->mutex);
    return g_shared->dialogs->saves.size();
}

// A save dialog goes with its download: when the download fails, or when
// the tab's view goes, while the user still looks at it. It is modal to the
// main window. A file is moved into place only while the dashboard that
// asked for it is still shown.
TEST_F(NativeBrowserInApp, ADownloadCutShortTakesItsDialogAndSavesNothingForADashboardThatMovedOn) {
    open_and_hear(url("/app/?cut-short"), "/app/");
    HalfwayServer server;
    auto& dialogs = *g_shared->dialogs;
    {
        std::lock_guard lock(dialogs.mutex);
        dialogs.save_rule = nullptr;
    }

    // The download fails while its dialog is open: WebKit gives it up (here
    // because the test cancels it, as WebKit does when its network process
    // goes).
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "fails"}, {"url", server.url("/fails")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "fails"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Asset page' && !tabs[0].loading"));
    auto tab_view = handle->get_webview(run(label_of(*handle, "fails")));
    ASSERT_TRUE(tab_view);
    WebKitDownload* started = nullptr;
    const gulong watch = g_signal_connect_data(
        webkit_web_view_get_context(tab_view->webkit_view()), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            *static_cast<WebKitDownload**>(data) = download;
        }),
        &started, nullptr, GConnectFlags(0));
    std::size_t shown = shown_dialogs();
    std::size_t closed = closed_dialogs();
    post_async("fails", {{"type", "download"}, {"tabId", "fails"}});
    ASSERT_TRUE(pump_until([&] { return shown_dialogs() > shown; }));
    g_signal_handler_disconnect(webkit_web_view_get_context(tab_view->webkit_view()), watch);
    {
        std::lock_guard lock(dialogs.mutex);
        EXPECT_EQ(dialogs.saves.back().parent, "main");
    }
    ASSERT_TRUE(started);
    webkit_download_cancel(started);
    const json failed = answer_of("fails");
    server.fail();
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not download this asset: ")) << failed.dump();
    EXPECT_EQ(closed_dialogs(), closed + 1) << "the dialog outlived its download";
    EXPECT_FALSE(korvi::TestDialogBackend::answer_save_file(dialogs, std::nullopt));

    // The tab closes while its dialog is open.
    shown = shown_dialogs();
    closed = closed_dialogs();
    post_async("closes", {{"type", "download"}, {"tabId", "fails"}});
    ASSERT_TRUE(pump_until([&] { return shown_dialogs() > shown; }));
    EXPECT_EQ(post({{"type", "close"}, {"tabId", "fails"}}), k_ok);
    // The download's own answer (cancelled) gives way to the request's word
    // on the tab.
    EXPECT_EQ(answer_of("closes"), error(native_browser::k_tab_closed));
    EXPECT_EQ(closed_dialogs(), closed + 1) << "the dialog outlived the tab";
    EXPECT_FALSE(korvi::TestDialogBackend::answer_save_file(dialogs, std::nullopt));
    server.fail();

    // The dashboard moves on between the user's choice and the end of the
    // download: nothing is saved, and the answer says why.
    const std::filesystem::path dir =
        std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "native-browser" / "downloads-cut-short";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "moves"}, {"url", server.url("/moves")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "moves"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Asset page' && !tabs[0].loading"));
    const std::uint64_t generation = g_shared->bridge->fields.lock()->document_generation;
    shown = shown_dialogs();
    auto saved = std::make_shared<Outcome<platform::Result<json>>>();
    (*app_runtime::app_runtime(*handle))
        ->spawn(deliver(native_browser_execution::execute_native_browser_request(
                            *handle, generation, json{{"type", "download"}, {"tabId", "moves"}}),
                        saved));
    ASSERT_TRUE(pump_until([&] { return shown_dialogs() > shown; }));
    ASSERT_TRUE(pump_until([&] { return server.download_waits(); }));
    ASSERT_TRUE(korvi::TestDialogBackend::answer_save_file(dialogs, dir / "kept.bin"));
    ASSERT_TRUE(view->reload());
    ASSERT_TRUE(pump_until([&] { return g_shared->bridge->fields.lock()->document_generation != generation; }));
    server.finish();
    ASSERT_TRUE(pump_until([&] { return saved->done.load(); }));
    ASSERT_FALSE(*saved->value) << saved->value->value().dump();
    EXPECT_EQ(saved->value->error().message, native_browser_downloads::k_document_changed);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 0)
        << "a file was left in " << dir;
}

// The dashboard's own address leaves its base while a download runs, as
// it does the moment a load elsewhere is asked for, before that load has
// begun: the download that finishes then is not moved into place, since
// the request's own answer can only be that the document changed.
TEST_F(NativeBrowserInApp, ADownloadThatFinishesAfterTheDashboardLeftItsBaseSavesNothing) {
    open_and_hear(url("/app/?leaves"), "/app/");
    HalfwayServer server;
    auto& dialogs = *g_shared->dialogs;
    {
        std::lock_guard lock(dialogs.mutex);
        dialogs.save_rule = nullptr;
    }
    const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "native-browser" / "downloads-left";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        return names;
    };
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "leaves"}, {"url", server.url("/leaves")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "leaves"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Asset page' && !tabs[0].loading"));
    const std::size_t shown = shown_dialogs();
    post_async("leaves", {{"type", "download"}, {"tabId", "leaves"}});
    ASSERT_TRUE(pump_until([&] { return shown_dialogs() > shown && server.download_waits(); }));
    // Answered on the main thread, the choice sets WebKit's destination at once.
    ASSERT_TRUE(korvi::TestDialogBackend::answer_save_file(dialogs, dir / "kept.bin"));
    const std::uint64_t generation = g_shared->bridge->fields.lock()->document_generation;
    js("history.pushState(null, '', '/elsewhere'); 0");
    ASSERT_TRUE(pump_until([&] { return view->url().value_or("").ends_with("/elsewhere"); }));
    EXPECT_EQ(g_shared->bridge->fields.lock()->document_generation, generation);
    server.finish();
    EXPECT_EQ(answer_of("leaves"), error(native_browser_downloads::k_document_changed));
    EXPECT_EQ(files(), std::vector<std::string>{}) << "the file was saved for an answer that says it was not";
}

// --- a tab's moves that reach no response ---

// What WebKit's view says of a tab: its address and whether it loads.
std::pair<std::string, bool> view_state(const korvi::WebView& tab_view) {
    WebKitWebView* webkit = tab_view.webkit_view();
    const char* uri = webkit_web_view_get_uri(webkit);
    return {uri ? uri : "", webkit_web_view_is_loading(webkit) != FALSE};
}

// A tab's page takes its main frame to an about: address. Nothing asks
// about such a move before it commits (no document answers first); WebKit
// shows its error page under that address. The tab is judged at the
// commit: it keeps the last address it may show, and the dashboard never
// hears of the other.
TEST_F(NativeBrowserInApp, ATabsMainFrameAtAnAboutAddressKeepsTheTabsOwnAddress) {
    open_and_hear(url("/app/?about"), "/app/");
    const std::string blue = url("/tabs/blue");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "about"}, {"url", blue}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "about"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Blue tab' && !tabs[0].loading"));
    auto tab_view = handle->get_webview(run(label_of(*handle, "about")));
    ASSERT_TRUE(tab_view);
    ASSERT_TRUE(wait_for_page(*tab_view, "document.readyState === 'complete' && document.title === 'Blue tab'"));

    eval(*tab_view, "location.href = 'about:nothing'; true");
    ASSERT_TRUE(pump_until([&] { return view_state(*tab_view) == std::pair<std::string, bool>{"about:nothing", false}; }));
    // Its load counts as failed, and the tab settles on that.
    ASSERT_TRUE(pump_until([&] {
        auto tabs = run(all_tabs(*handle));
        return tabs.size() == 1 && tabs[0].loadFailed && !tabs[0].loading && tabs[0].loadSettled;
    }));
    settled_pushes();
    auto tabs = run(all_tabs(*handle));
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].url, blue);
    EXPECT_TRUE(published("tabs[0].url === " + json(blue).dump() + " && !tabs[0].loading"))
        << js("JSON.stringify(window.__ZENTROVA_NATIVE_BROWSER__.tabs)");
    EXPECT_EQ(js("window.__log.filter(e => e.what === 'state' &&"
                 " e.detail.tabs.some(t => t.url === 'about:nothing')).length"),
              0)
        << js("JSON.stringify(window.__log.filter(e => e.what === 'state').map(e => e.detail.tabs))");
}

// A tab's page fails to load again once its server has gone, and the tab
// goes back to the blank page it started on. That move commits without a
// document answering first, so the navigation hook never counted it; it is
// counted at its commit, and the tab is no longer marked failed.
TEST_F(NativeBrowserInApp, ATabThatGoesBackAfterAFailedLoadIsNoLongerFailed) {
    open_and_hear(url("/app/?back"), "/app/");
    auto server = std::make_unique<HalfwayServer>();
    const std::string going = server->url("/going");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "back"}, {"url", going}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "back"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Asset page' && !tabs[0].loading"));
    auto tab_view = handle->get_webview(run(label_of(*handle, "back")));
    ASSERT_TRUE(tab_view);
    const auto record = [&] {
        auto tabs = run(all_tabs(*handle));
        EXPECT_EQ(tabs.size(), 1u);
        return tabs.empty() ? native_browser::BrowserTab{} : tabs[0];
    };
    server.reset();
    EXPECT_EQ(post({{"type", "reload"}, {"tabId", "back"}}), k_ok);
    ASSERT_TRUE(pump_until([&] { return record().loadFailed && !view_state(*tab_view).second; }));

    // Behind the page whose load failed: the blank page the tab started on.
    EXPECT_EQ(post({{"type", "back"}, {"tabId", "back"}}), k_ok);
    ASSERT_TRUE(pump_until([&] { return view_state(*tab_view) == std::pair<std::string, bool>{"about:blank", false}; }))
        << view_state(*tab_view).first;
    ASSERT_TRUE(published("tabs[0].url === 'about:blank' && !tabs[0].loading && tabs[0].canGoForward"))
        << js("JSON.stringify(window.__ZENTROVA_NATIVE_BROWSER__.tabs)");
    EXPECT_TRUE(pump_until([&] { return !record().loadFailed; })) << "the move back was never counted";
}

// A tab's hooks hear a newer move allowed before WebKit reports how an older
// one ended: the older load was cut short, after its commit or before it.
// That end is the older move's, and the newer move's commit is still the one
// its navigation counted, so the newer move is counted once and the address
// it queued reaches the dashboard. A cut-short load of the newer move itself
// leaves its commit to be counted as a move of its own. The hooks get cells
// of the test's own on a tab that rests, and the tasks they start wait for
// the browser's lock, held meanwhile, as they would on a busy run time.
TEST_F(NativeBrowserInApp, AnOlderMovesEndNeverTakesANewerMovesCommitMark) {
    open_and_hear(url("/app/?marks"), "/app/");
    const std::string blue = url("/tabs/blue");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "marks"}, {"url", blue}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "marks"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Blue tab' && !tabs[0].loading"));
    const std::string label = run(label_of(*handle, "marks"));
    auto tab_view = handle->get_webview(label);
    ASSERT_TRUE(tab_view);
    const wiring::LoadError cut_short{"WebKitNetworkError", 302};

    struct Case {
        const char* name;
        bool older_committed;  // the older move's commit came before the newer move
        bool newer_cut_short;  // the load cut short is the newer move's own
        std::uint64_t moves;   // moves counted in the end
    };
    const Case cases[] = {
        {"the older load ends after its commit", true, false, 2},
        {"the older load ends before its commit", false, false, 2},
        {"the newer load itself is cut short", true, true, 3},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const std::string older = url("/tabs/older-" + std::to_string(round));
        const std::string newer = url("/tabs/newer-" + std::to_string(round));
        auto cells = std::make_shared<native_browser_tabs::TabCells>();
        cells->blank_only.store(false);
        const auto move = [&](const std::string& to) {
            korvi::NavigationRequest request;
            request.url = to;
            request.main_frame = true;
            EXPECT_TRUE(native_browser_tabs::on_browser_tab_navigation(*tab_view, cells, request));
        };
        const auto commit = [&](const std::string& at) {
            native_browser_tabs::on_browser_tab_page_load(*tab_view, cells, at, korvi::PageLoadEvent::Started);
        };
        wiring::LoadError ended = cut_short;
        ended.uri = c.newer_cut_short ? newer : older;
        ended.committed = c.older_committed && !c.newer_cut_short;
        {
            auto lock = run(handle->state<native_browser::NativeBrowserState>()->lock());
            move(older);
            if (c.older_committed) commit(older);
            move(newer);
            native_browser_tabs::on_browser_tab_load_failure(handle->weak(), label, cells, ended);
            commit(c.newer_cut_short ? blue : newer);
        }
        EXPECT_EQ(cells->navigation.load(), c.moves);
        if (!c.newer_cut_short) {
            EXPECT_TRUE(wait_for_page(*view, "window.__log.some(e => e.what === 'state' &&"
                                             " e.detail.tabs.some(t => t.url === " + json(newer).dump() + "))"))
                << "the newer move's address never reached the dashboard";
        }
    }
}

// Until the tab's page has asked for the `count`th held request, which is
// where a snapshot's viewport read waits.
bool held(int count) {
    return pump_until([count] {
        std::lock_guard lock(g_shared->hold.mutex);
        return g_shared->hold.reached >= count;
    });
}

void release_held(int count) {
    {
        std::lock_guard lock(g_shared->hold.mutex);
        g_shared->hold.released = count;
    }
    g_shared->hold.changed.notify_all();
}

// "close" and "open" of the same id in one hold of the registry's lock, so
// that nothing comes between them.
boost::asio::awaitable<platform::Result<std::string>> reopen(korvi::AppHandle app, std::string id, std::string url) {
    auto inner = co_await app.state<native_browser::NativeBrowserState>()->lock();
    auto* tab = native_browser::find_browser_tab_by_id(inner->tabs, id);
    if (!tab) co_return platform::fail("no tab");
    auto view = app.get_webview(tab->label);
    if (!view) co_return platform::fail("no view");
    auto close = [closing = *view](WebKitWebView*) { return closing.close(); };
    if (auto closed = co_await dispatch::run_on_view(*view, std::move(close)); !closed)
        co_return std::unexpected(closed.error());
    std::erase_if(inner->tabs, [&](const native_browser::BrowserTab& t) { return t.id == id; });
    co_return co_await native_browser_tabs::open_inline_browser_tab(app, *inner, std::nullopt, id, "s",
                                                                    *platform::url::Url::parse(url), std::nullopt);
}

TEST_F(NativeBrowserInApp, ASnapshotOfATabClosedMeanwhileSaysSoAndOfOneOpenedAgainThatItChanged) {
    open_and_hear(url("/app/?snapshot"), "/app/");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "h"}, {"url", url("/tabs/held")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "h"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Held tab' && !tabs[0].loading"));

    // Closed while the snapshot reads the page's viewport.
    post_async("snapshot", {{"type", "snapshot"}, {"tabId", "h"}});
    ASSERT_TRUE(held(1));
    EXPECT_EQ(post({{"type", "close"}, {"tabId", "h"}}), k_ok);
    EXPECT_EQ(answer_of("snapshot"), error(native_browser::k_tab_closed));
    release_held(1);

    // Closed and opened again under the same id meanwhile.
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "h"}, {"url", url("/tabs/held?again")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "h"}}));
    ASSERT_TRUE(published("tabs.length === 1 && tabs[0].title === 'Held tab' && !tabs[0].loading"));
    post_async("snapshot", {{"type", "snapshot"}, {"tabId", "h"}});
    ASSERT_TRUE(held(2));
    auto reopened = run(reopen(*handle, "h", url("/tabs/red")));
    ASSERT_TRUE(reopened) << reopened.error().message;
    release_held(2);
    EXPECT_EQ(answer_of("snapshot"), error(native_browser_execution::k_tab_changed));
}

TEST_F(NativeBrowserInApp, APageThatOpensWindowsGetsTabsUpToTheLimit) {
    open_and_hear(url("/app/?pages"), "/app/");
    EXPECT_EQ(post({{"type", "open"}, {"tabId", "opener"}, {"url", url("/tabs/red")}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "opener"}}));
    const std::string opener = run(label_of(*handle, "opener"));
    for (std::size_t i = 0; i < native_browser_tabs::k_max_page_opened_tabs + 3; ++i) {
        run(native_browser_tabs::open_browser_tab_from_page(*handle, "about:blank", opener));
    }
    // Not an address a tab may show: nothing opens.
    run(native_browser_tabs::open_browser_tab_from_page(*handle, "file:///etc/passwd", opener));
    const auto tabs = run(all_tabs(*handle));
    ASSERT_EQ(tabs.size(), native_browser_tabs::k_max_page_opened_tabs + 1);
    for (std::size_t i = 1; i < tabs.size(); ++i) {
        EXPECT_TRUE(tabs[i].id.starts_with("korvi-")) << tabs[i].id;
        EXPECT_EQ(tabs[i].id.size(), 6u + 36u);
        EXPECT_EQ(tabs[i].openedBy, "native");
        EXPECT_EQ(tabs[i].openerTabId, "opener");
        EXPECT_EQ(tabs[i].sessionKey, "s");
    }
    ASSERT_TRUE(published("tabs.length === 33 && tabs[32].openedBy === 'native' && tabs[32].openerTabId === 'opener'"));
}


// --- the Chrome extension setup ---

namespace fs = std::filesystem;

std::vector<std::string> setup_args(const std::string& action) {
    return {"browser", "extension", "setup", "--action", action, "--json", "--wait-ms", "1000"};
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fake CLI for the setup runs, answering by the scenario's rules.
struct SetupCli {
    explicit SetupCli(const std::string& name, const std::string& version) {
        dir = fs::path(ZENTROVA_ARTIFACT_DIR) / "native-browser" / "chrome-setup" / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        env.set("ZENTROVA_DESKTOP_CLI", std::string(FAKE_CLI_PATH))
            .set("FAKE_CLI_SCENARIO", (dir / "scenario.json").string())
            .set("FAKE_CLI_RECORD", (dir / "record.jsonl").string())
            .set("FAKE_CLI_VERSION", version);
    }
    void answer(const json& rules) const { std::ofstream(dir / "scenario.json") << json{{"rules", rules}}.dump(); }
    // The setup runs, in the order they started.
    std::vector<json> setups() const {
        std::vector<json> runs;
        for (const auto& line : lines_of(dir / "record.jsonl")) {
            json args = json::parse(line)["args"];
            if (args != json::array({"--version"})) runs.push_back(args);
        }
        return runs;
    }
    fs::path dir;
    test_support::ScopedEnv env;
};

TEST_F(NativeBrowserInApp, ChromeSetupJobsRunOneAtATimeInTheOrderTheyWereQueued) {
    open_and_hear(url("/app/?chrome"), "/app/");
    SetupCli cli("order", handle->context().version);
    const std::string trace = (cli.dir / "trace").string();
    const json registered = {{"ok", true},
                             {"action", "install"},
                             {"target", {{"kind", "local-host"}}},
                             {"installation", {{"nativeHostRegistered", true}, {"automaticBootstrapSupported", true}}}};
    cli.answer(json::array(
        {{{"args", setup_args("install")},
          {"answers", json::array({{{"stdout", json{{"ok", true}, {"action", "install"}}.dump()}, {"trace", trace}, {"sleep", 0.3}},
                                   {{"stdout", registered.dump()}, {"trace", trace}, {"sleep", 0.3}}})}},
         {{"args", setup_args("inspect")},
          {"answers", json::array({{{"stdout", json{{"ok", true}, {"action", "inspect"}}.dump()}, {"trace", trace},
                                    {"sleep", 0.3}}})}}}));
    {
        std::lock_guard lock(g_shared->links_mutex);
        g_shared->links.clear();
    }

    // Start-up's check, the tray's, and the dashboard's request, queued at
    // once: three complete runs, one after another.
    chrome_setup::schedule_chrome_setup(*g_shared->state, *handle, std::nullopt, false);
    chrome_setup::schedule_chrome_setup(*g_shared->state, *handle, std::nullopt, true);
    js("window.__setup = null; window.webkit.messageHandlers.zentrovaDeviceSettings.postMessage("
       "{type: 'chrome-extension-setup', action: 'inspect'}).then(a => { window.__setup = {a}; },"
       " e => { window.__setup = {e: String(e)}; }), 0");
    ASSERT_TRUE(wait_for_page(*view, "window.__setup !== null"));
    EXPECT_EQ(js("window.__setup"), (json{{"a", {{"ok", true}, {"action", "inspect"}}}}));

    EXPECT_EQ(cli.setups(), (std::vector<json>{setup_args("install"), setup_args("install"), setup_args("inspect")}));
    const auto traced = lines_of(trace);
    ASSERT_EQ(traced.size(), 6u);
    for (std::size_t i = 0; i < traced.size(); i += 2) {
        EXPECT_TRUE(traced[i].starts_with("begin ")) << traced[i];
        EXPECT_EQ(traced[i + 1], "end " + traced[i].substr(6)) << "runs overlapped";
    }
    // The tray's check found the host registered: the Store page opened.
    std::lock_guard lock(g_shared->links_mutex);
    EXPECT_EQ(g_shared->links, std::vector<std::string>{std::string(chrome_setup::k_default_store_url)});
}

TEST_F(NativeBrowserInApp, AChromeSetupFailureIsToldInTheSentenceOfItsKind) {
    open_and_hear(url("/app/?chrome-failures"), "/app/");
    const std::uint64_t generation = g_shared->bridge->fields.lock()->document_generation;
    using chrome_setup::ChromeSetupAction;
    // The dashboard's setup, awaited on the run time as its request awaits it.
    const auto setup = [&](ChromeSetupAction action, std::uint64_t document) {
        return run(chrome_setup::start_chrome_setup_worker(*g_shared->state, *handle, action, document));
    };
    using Kind = cli_location::CliError::Kind;
    struct Case {
        std::string name;
        json answer;
        std::string sentence;
    };
    const Case cases[] = {
        {"exit", {{"exit", 3}, {"stderr", "boom"}}, std::string(chrome_setup::failure_sentence(Kind::Exited))},
        {"signal", {{"signal", 9}}, std::string(chrome_setup::failure_sentence(Kind::Exited))},
        {"not-json", {{"stdout", "done!"}}, std::string(chrome_setup::failure_sentence(Kind::InvalidJson))},
    };
    for (const Case& c : cases) {
        SetupCli cli(c.name, handle->context().version);
        cli.answer(json::array({{{"args", setup_args("verify")}, {"answers", json::array({c.answer})}}}));
        auto answer = setup(ChromeSetupAction::verify, generation);
        ASSERT_FALSE(answer) << c.name << ": " << answer->dump();
        EXPECT_EQ(answer.error().message, c.sentence) << c.name;
    }

    // No CLI to prepare: the preparation's own text stays inside.
    {
        SetupCli cli("missing", handle->context().version);
        cli.env.set("ZENTROVA_DESKTOP_CLI", (cli.dir / "no-such-cli").string());
        auto answer = setup(ChromeSetupAction::inspect, generation);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, chrome_setup::k_runtime_unavailable);
    }

    // A dashboard that moved on: nothing starts.
    SetupCli cli("stale", handle->context().version);
    cli.answer(json::array({{{"args", setup_args("inspect")}, {"answers", json::array({{{"stdout", "{}"}}})}}}));
    auto stale = setup(ChromeSetupAction::inspect, generation - 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, chrome_setup::k_document_changed);
    EXPECT_TRUE(cli.setups().empty());
    auto current = setup(ChromeSetupAction::inspect, generation);
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(*current, json::object());
}

}  // namespace
}  // namespace zentrova_desktop
