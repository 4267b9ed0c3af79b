// The window chrome in a real window under a window manager: the page's
// title bar drives window "main" through the two commands, pages that may
// not drive their window are refused, the window-state and history events
// reach the page, and a dashboard's origin gets the commands only through
// its run-time permission. Screenshots of the title bar land in
// artifacts/window-chrome.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "png_pixels.hpp"
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "app/app_events.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "gui_pump.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/process.hpp"
#include "stderr_capture.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;

constexpr const char* k_app_page = "korvi://localhost/";
const std::string k_refused = std::string(window_chrome::k_controls_unavailable);

// The app with the real context and its real permissions: window "main" may
// call the two chrome commands from the app's own pages, as the compiled-in
// capabilities say, and any other page needs a run-time permission. The
// window is made as the setup routine makes it (the chrome's init script,
// the edge gesture) and window events go to the app's real handler.
class ChromeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
                if (target.starts_with("/announce")) {
                    // A dashboard that can host the title bar says so.
                    return fake_gateway::HttpAnswer{
                        200, "text/html; charset=utf-8",
                        "<!doctype html><title>Announcing</title><body><p>dashboard</p><script>"
                        "window.dispatchEvent(new Event('zentrova:native-window-chrome-available'));"
                        "</script></body>"};
                }
                return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                                "<!doctype html><title>Dashboard</title><p>dashboard</p>"};
            }});
    }

    void TearDown() override {
        if (!app) return;
        if (state) state->quitting = true;
        if (auto runtime = app_runtime::app_runtime(*handle)) {
            std::atomic<bool> done{false};
            std::thread stopper([&] {
                (*runtime)->shutdown();
                done = true;
            });
            EXPECT_TRUE(pump_until([&] { return done.load(); }, 120));
            stopper.join();
        }
        handle->exit(0);
        app->run_loop();
        app.reset();
        fake.reset();
    }

    void launch(std::optional<bool> dark = std::nullopt, int width = 640, int height = 420) {
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& record : context.shell.windows) record.create = false;
        korvi::Builder builder;
        builder.command_handler([](korvi::Invoke& call) {
            if (call.command != "window_chrome_request" && call.command != "window_chrome_drag") return false;
            return app_commands::dispatch_app_command(call);
        });
        builder.on_window_event([this](korvi::Window& window, const korvi::WindowEvent& event) {
            if (event.kind == korvi::WindowEvent::Kind::CloseRequested) {
                std::lock_guard lock(mutex);
                close_requests.push_back(window.label());
            }
            if (real_window_events) app_events::handle_window_event(window, event);
        });
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        if (reply_limit) handle->manage(std::make_shared<korvi::MainThreadReplyTiming>(*reply_limit));
        handle->manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeState>());
        auto page = platform::url::Url::parse(k_app_page);
        ASSERT_TRUE(page);
        state = std::make_shared<DesktopState>(*page);
        handle->manage(state);
        windows = gateway_windows::new_gateway_windows(nullptr);
        handle->manage(windows);
        if (dark) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        }
        ASSERT_TRUE(app->start());

        korvi::WindowRecord record;
        for (const auto& r : handle->context().windows) {
            if (r.label == "main") record = r;
        }
        record.width = width;
        record.height = height;
        record.min_width.reset();
        record.min_height.reset();
        korvi::WebViewSettings settings;
        settings.url = k_app_page;
        settings.init_scripts.push_back(window_chrome::native_desktop_init_script(std::nullopt, true));
        auto created = handle->create_window(record, std::move(settings));
        ASSERT_TRUE(created) << created.error().message;
        window.emplace(*created);
        ASSERT_TRUE(window_chrome::attach_edge_resize_gesture(*window));
        ASSERT_TRUE(pump_until([&] {
            view = handle->get_webview("main");
            return view.has_value();
        }));
        ASSERT_TRUE(wait_for_page(*view, "location.href === 'korvi://localhost/' && document.readyState === 'complete'"));
    }

    // The page's title bar is up: it asked for "ready", so the frame is gone
    // and its buttons show.
    void wait_for_title_bar() {
        ASSERT_TRUE(wait_for_page(
            *view, "document.querySelector('.zentrova-window-controls') && "
                   "!document.querySelector('.zentrova-window-controls').hidden"));
        ASSERT_TRUE(pump_until([&] { return decorated() == false; }));
    }

    std::optional<bool> decorated() const {
        auto on = window->is_decorated();
        return on ? std::optional<bool>(*on) : std::nullopt;
    }
    bool maximized() const {
        auto on = window->is_maximized();
        return on && *on;
    }

    // A command called by the page in `target` as the page itself calls it:
    // {"ok": answer, "keys": its keys in order} or {"err": sentence}.
    json call(const korvi::WebView& target, const std::string& command, const json& args = json::object()) {
        const auto slot = eval(target, "(window.__calls = window.__calls || []).push(null) - 1");
        EXPECT_TRUE(slot.is_number()) << slot;
        if (!slot.is_number()) return slot;
        const std::string index = std::to_string(slot.get<int>());
        eval(target, "__KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " + args.dump() + ").then("
                     "ok => { window.__calls[" + index + "] = {ok, keys: ok && typeof ok === 'object' ? "
                     "Object.keys(ok) : []}; }, "
                     "err => { window.__calls[" + index + "] = {err: String(err)}; }), 0");
        EXPECT_TRUE(wait_for_page(target, "window.__calls[" + index + "] !== null")) << command;
        return eval(target, "window.__calls[" + index + "]");
    }
    json request(const std::string& action) { return call(*view, "window_chrome_request", {{"action", action}}); }

    void go(const std::string& url) {
        ASSERT_TRUE(view->navigate(url));
        ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(url).dump() +
                                             " && document.readyState === 'complete'"))
            << url;
    }

    std::string dashboard(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(fake->port()) + path;
    }

    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::optional<korvi::Window> window;
    std::optional<korvi::WebView> view;
    std::shared_ptr<DesktopState> state;
    std::shared_ptr<gateway_windows::GatewayWindows> windows;
    std::mutex mutex;
    std::vector<std::string> close_requests;
    // Off where a test counts the window-state events it caused itself.
    bool real_window_events = true;
    // The shell's bound on main-thread replies, where a test sets one.
    std::optional<std::chrono::milliseconds> reply_limit;
};

const json k_state_keys = json::array({"maximized", "fullscreen", "focused"});
const json k_state_with_history_keys = json::array({"maximized", "fullscreen", "focused", "history"});

TEST_F(ChromeWindow, AppPageSwitchesTheFrameAndReadsTheState) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    // The dashboard's drag handle is there in a real web view too.
    EXPECT_EQ(eval(*view, "typeof window.webkit.messageHandlers.zentrovaWindowDrag.postMessage"), "function");
    EXPECT_EQ(eval(*view, "document.documentElement.className"), "zentrova-native-desktop zentrova-companion-chrome");

    auto framed = request("native-frame");
    EXPECT_EQ(framed["keys"], k_state_keys) << framed;
    EXPECT_TRUE(pump_until([&] { return decorated() == true; }));
    auto unframed = request("ready");
    EXPECT_EQ(unframed["keys"], k_state_keys) << unframed;
    EXPECT_TRUE(pump_until([&] { return decorated() == false; }));

    auto read = request("state");
    ASSERT_EQ(read["keys"], k_state_with_history_keys) << read;
    EXPECT_EQ(read["ok"]["history"], json({{"canGoBack", false}, {"canGoForward", false}}));
    EXPECT_EQ(read["ok"]["maximized"], false);

    // After a second document the window can go back.
    ASSERT_NO_FATAL_FAILURE(go("korvi://localhost/?mode=stopped"));
    read = request("state");
    EXPECT_EQ(read["ok"]["history"], json({{"canGoBack", true}, {"canGoForward", false}})) << read;
    // The new document built its own title bar and stored the history it read.
    EXPECT_TRUE(wait_for_page(*view, "window.__ZENTROVA_NATIVE_HISTORY__ && "
                                     "window.__ZENTROVA_NATIVE_HISTORY__.canGoBack === true"));
}

TEST_F(ChromeWindow, MaximizeToggleAndMinimizeFollowTheWindowManager) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    const std::string button = "document.querySelector('[data-action=\"toggle-maximize\"]')";

    auto first = request("toggle-maximize");
    ASSERT_TRUE(first.contains("ok")) << first;
    ASSERT_TRUE(pump_until([&] { return maximized(); }));
    // The state event brings the new state to the page.
    EXPECT_TRUE(wait_for_page(*view, button + ".title === 'Restore window' && " + button +
                                         ".getAttribute('data-maximized') === 'true'"));
    EXPECT_EQ(request("state")["ok"]["maximized"], true);

    auto second = request("toggle-maximize");
    ASSERT_TRUE(second.contains("ok")) << second;
    ASSERT_TRUE(pump_until([&] { return !maximized(); }));
    EXPECT_TRUE(wait_for_page(*view, button + ".getAttribute('aria-label') === 'Maximize window'"));

    auto minimized = request("minimize");
    ASSERT_TRUE(minimized.contains("ok")) << minimized;
    EXPECT_TRUE(pump_until([&] {
        auto on = window->is_minimized();
        return on && *on;
    }));
}

TEST_F(ChromeWindow, CloseAnswersTheStateReadBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(pump_until([&] {
        auto focused = window->is_focused();
        return focused && *focused;
    }));
    // The app's handler keeps window "main" and hides it; the page stays to
    // read its answer.
    auto closed = request("close");
    EXPECT_EQ(closed["keys"], k_state_keys) << closed;
    EXPECT_EQ(closed["ok"]["focused"], true) << closed;
    EXPECT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return close_requests == std::vector<std::string>{"main"};
    }));
    EXPECT_TRUE(pump_until([&] {
        auto visible = window->is_visible();
        return visible && !*visible;
    }));
}

TEST_F(ChromeWindow, DragAnswersNull) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    EXPECT_EQ(call(*view, "window_chrome_drag"), json({{"ok", nullptr}, {"keys", json::array()}}));
}

TEST_F(ChromeWindow, AnActionOutsideTheSixChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    const std::string accepted =
        "expected one of `ready`, `native-frame`, `minimize`, `toggle-maximize`, `close`, `state`";
    const std::vector<std::pair<json, std::string>> cases = {
        {"maximize", "unknown variant `maximize`, " + accepted},
        {"native_frame", "unknown variant `native_frame`, " + accepted},
        {true, "invalid type: boolean `true`, " + accepted},
    };
    for (const auto& [action, reason] : cases) {
        EXPECT_EQ(call(*view, "window_chrome_request", {{"action", action}}),
                  json({{"err", "invalid args `action` for command `window_chrome_request`: " + reason}}))
            << action;
    }
    EXPECT_EQ(decorated(), false);
    EXPECT_FALSE(maximized());
    auto visible = window->is_visible();
    EXPECT_TRUE(visible && *visible);
}

TEST_F(ChromeWindow, PagesThatDoNotOwnTheWindowAreRefused) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(request("native-frame").contains("ok"));
    ASSERT_TRUE(pump_until([&] { return decorated() == true; }));

    // The Gateways manager's page is an app page, but not window "main"'s.
    ASSERT_NO_FATAL_FAILURE(go("korvi://localhost/gateways.html"));
    // Its own title bar asked for the frame to go and was told so.
    EXPECT_TRUE(wait_for_page(*view, "document.querySelector('.zentrova-window-error') && "
                                     "document.querySelector('.zentrova-window-error').textContent === "
                                     "'Window action failed: " + k_refused + "'"));
    for (const char* action : {"ready", "minimize", "toggle-maximize", "close", "state", "native-frame"}) {
        EXPECT_EQ(request(action), json({{"err", k_refused}})) << action;
    }
    EXPECT_EQ(call(*view, "window_chrome_drag"), json({{"err", k_refused}}));
    EXPECT_EQ(decorated(), true);
    EXPECT_FALSE(maximized());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(close_requests.empty());
}

TEST_F(ChromeWindow, DashboardOriginNeedsItsPermissionAndItsDocument) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(request("native-frame").contains("ok"));
    ASSERT_TRUE(pump_until([&] { return decorated() == true; }));
    const std::string url = dashboard();

    // Without the permission the shell refuses the call itself.
    ASSERT_NO_FATAL_FAILURE(go(url));
    const json acl = json({{"err", korvi::acl_refusal("window_chrome_request")}});
    EXPECT_EQ(request("state"), acl);

    ASSERT_TRUE(window_chrome::enable_window_chrome(*handle, "main", url));
    // Permitted, but not window "main"'s own document: refused by the chrome.
    EXPECT_EQ(request("ready"), json({{"err", k_refused}}));
    EXPECT_EQ(call(*view, "window_chrome_drag"), json({{"err", k_refused}}));
    EXPECT_EQ(decorated(), true);

    // As the window's Gateway document, with the chrome's script for its
    // origin: the dashboard announces the title bar and the frame goes.
    const std::string announcing = dashboard("/announce");
    {
        auto parsed = platform::url::Url::parse(announcing);
        ASSERT_TRUE(parsed);
        auto loaded = gateway_windows::load_gateway_page(
            *handle, *parsed, window_chrome::native_desktop_init_script(announcing, false), 1,
            std::string("primary"));
        ASSERT_TRUE(loaded) << loaded.error().message;
    }
    ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(announcing).dump() +
                                         " && document.readyState === 'complete'"));
    EXPECT_TRUE(pump_until([&] { return decorated() == false; }));
    EXPECT_TRUE(wait_for_page(*view, "window.__ZENTROVA_NATIVE_WEB_CHROME__ === true && "
                                     "document.documentElement.classList.contains('zentrova-native-web-chrome') && "
                                     "!document.querySelector('.zentrova-window-controls').hidden"));
    auto read = request("state");
    EXPECT_EQ(read["keys"], k_state_with_history_keys) << read;

    // The same server under another name is another origin.
    const std::string other = dashboard("/", "localhost");
    ASSERT_NO_FATAL_FAILURE(go(other));
    EXPECT_EQ(request("state"), acl);

    EXPECT_EQ(window_chrome::enable_window_chrome(*handle, "main", "not a url").error().message.rfind(
                  "Could not enable window controls: ", 0),
              0u);
}

TEST_F(ChromeWindow, DashboardWithoutAnnouncementKeepsTheSystemFrame) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    const std::string url = dashboard("/quiet");
    ASSERT_TRUE(window_chrome::enable_window_chrome(*handle, "main", url));
    auto parsed = platform::url::Url::parse(url);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(gateway_windows::load_gateway_page(*handle, *parsed, window_chrome::native_desktop_init_script(url, false),
                                                   1, std::string("primary")));
    ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(url).dump() + " && document.readyState === 'complete'"));
    // The page asked for "native-frame": the frame is back, and no buttons.
    EXPECT_TRUE(pump_until([&] { return decorated() == true; }));
    EXPECT_EQ(eval(*view, "document.querySelector('.zentrova-window-controls') === null"), true);
}

// The frame the window manager drew around window "main": the top of
// _NET_FRAME_EXTENTS (the title bar's height), 0 for a window without one,
// nothing before the manager has said.
std::optional<long> frame_top(const korvi::Window& window) {
    GtkWindow* gtk = window.gtk_window();
    GdkWindow* surface = gtk ? gtk_widget_get_window(reinterpret_cast<GtkWidget*>(gtk)) : nullptr;
    if (!surface) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    const gboolean found = gdk_property_get(surface, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                                            gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format,
                                            &length, &data);
    std::optional<long> top;
    // Format 32 arrives as longs: left, right, top, bottom.
    if (found && data && format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
        top = reinterpret_cast<const long*>(data)[2];
    }
    g_free(data);
    return top;
}

// A remote connect puts the dashboard into window "main" through the
// registry and the bridge, after the app page there took the frame away.
TEST_F(ChromeWindow, RemoteDashboardGetsInPageControlsOnlyWhenItAnnouncesThem) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(pump_until([&] { return frame_top(*window) == 0; }));
    auto connect = [&](const std::string& url) {
        auto parsed = platform::url::Url::parse(url);
        ASSERT_TRUE(parsed);
        // Not from a connection: this test manages none.
        auto document = gateway_windows::set_main_gateway_document(*windows, *handle, *parsed, "", false);
        ASSERT_TRUE(document) << document.error().message;
        auto navigation = state->navigation.lock();
        auto opened = native_browser_bridge::open_bridged_dashboard(*document, *handle, *parsed,
                                                                    navigation->navigation_generation, *navigation,
                                                                    *state);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(*opened);
    };
    const std::string controls = "document.querySelector('.zentrova-window-controls')";

    // Silent about the title bar: the system frame comes back, with a title
    // bar the window manager draws, and the page shows no buttons.
    const std::string quiet = dashboard("/quiet");
    ASSERT_NO_FATAL_FAILURE(connect(quiet));
    ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(quiet).dump() +
                                         " && document.readyState === 'complete'"));
    EXPECT_TRUE(pump_until([&] { return decorated() == true; }));
    EXPECT_TRUE(pump_until([&] { return frame_top(*window) > 0; }));
    EXPECT_EQ(eval(*view, controls + " === null"), true);

    // Announcing: the frame goes and the page's own buttons show.
    const std::string announcing = dashboard("/announce");
    ASSERT_NO_FATAL_FAILURE(connect(announcing));
    ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(announcing).dump() +
                                         " && document.readyState === 'complete'"));
    EXPECT_TRUE(wait_for_page(*view, controls + " && !" + controls + ".hidden"));
    EXPECT_TRUE(pump_until([&] { return decorated() == false; }));
    EXPECT_TRUE(pump_until([&] { return frame_top(*window) == 0; }));

    // And back to a dashboard that stays silent: the frame returns.
    ASSERT_NO_FATAL_FAILURE(connect(quiet));
    ASSERT_TRUE(wait_for_page(*view, "location.href === " + json(quiet).dump() +
                                         " && document.readyState === 'complete'"));
    EXPECT_TRUE(pump_until([&] { return decorated() == true; }));
    EXPECT_TRUE(pump_until([&] { return frame_top(*window) > 0; }));
    EXPECT_EQ(eval(*view, controls + " === null"), true);
}

// The pointer as the user moves it, through the X server's test extension,
// with the loop turning afterwards so that the window and the window manager
// have seen it before the next step.
void pointer(const std::vector<std::string>& args) {
    platform::process::Command command;
    command.program = "xdotool";
    command.args = args;
    auto ran = platform::process::run_captured(command);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    pump_until([] { return false; }, 1);
}

TEST_F(ChromeWindow, DraggingTheCornerOfTheFramelessWindowResizesIt) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(pump_until([&] { return frame_top(*window) == 0; }));
    const auto before = window->inner_size();
    ASSERT_TRUE(before);
    auto* widget = reinterpret_cast<GtkWidget*>(window->gtk_window());
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    // Two pixels inside the bottom-right corner, within the resize border.
    const int corner_x = x + gtk_widget_get_allocated_width(widget) - 2;
    const int corner_y = y + gtk_widget_get_allocated_height(widget) - 2;
    ASSERT_NO_FATAL_FAILURE(pointer({"mousemove", std::to_string(corner_x), std::to_string(corner_y)}));
    ASSERT_NO_FATAL_FAILURE(pointer({"mousedown", "1"}));
    ASSERT_NO_FATAL_FAILURE(pointer({"mousemove", std::to_string(corner_x + 80), std::to_string(corner_y + 60)}));
    ASSERT_NO_FATAL_FAILURE(pointer({"mouseup", "1"}));
    EXPECT_TRUE(pump_until([&] {
        auto size = window->inner_size();
        return size && size->width >= before->width + 40 && size->height >= before->height + 30;
    }, 10)) << before->width << "x" << before->height;
}

TEST_F(ChromeWindow, WindowStateEventReachesThePageOnce) {
    // Window events schedule no updates here: every event is the test's own.
    real_window_events = false;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    eval(*view, "window.__states = []; window.addEventListener('zentrova:window-state', e => "
                "window.__states.push(Object.keys(e.detail).join(',') + '=' + JSON.stringify(e.detail))), 0");

    window_chrome::dispatch_window_state_on_idle(*handle, "main");
    ASSERT_TRUE(wait_for_page(*view, "window.__states.length === 1"));
    const auto seen = eval(*view, "window.__states[0]").get<std::string>();
    EXPECT_TRUE(seen.starts_with("maximized,fullscreen,focused={\"maximized\":false,\"fullscreen\":false,")) << seen;

    // A window gone before its idle callback ran: nothing happens.
    korvi::WindowRecord record;
    record.label = "gateway-gone";
    korvi::WebViewSettings settings;
    settings.url = k_app_page;
    auto gone = handle->create_window(record, std::move(settings));
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->destroy());
    ASSERT_TRUE(pump_until([&] { return !handle->get_window("gateway-gone"); }));
    window_chrome::dispatch_window_state_on_idle(*handle, "gateway-gone");
    window_chrome::dispatch_window_state_on_idle(*handle, "never-there");
    window_chrome::dispatch_window_state_on_idle(*handle, "main");
    ASSERT_TRUE(wait_for_page(*view, "window.__states.length === 2"));
}

TEST_F(ChromeWindow, HistoryChangesReachTheObservedView) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    // A counter in every document of a Gateway window, from its first script on.
    korvi::WindowRecord record;
    record.label = "gateway-history";
    record.width = 320;
    record.height = 240;
    korvi::WebViewSettings settings;
    settings.url = dashboard("/first");
    settings.init_scripts.push_back(
        "window.__history = 0; window.addEventListener('zentrova:window-history-changed', () => "
        "{ window.__history += 1; });");
    auto created = handle->create_window(record, std::move(settings));
    ASSERT_TRUE(created);
    std::optional<korvi::WebView> observed;
    ASSERT_TRUE(pump_until([&] {
        observed = handle->get_webview("gateway-history");
        return observed.has_value();
    }));
    ASSERT_TRUE(wait_for_page(*observed, "document.readyState === 'complete' && location.pathname === '/first'"));
    window_chrome::observe_window_history(*observed);

    // A title change alone. The observation is connected on the main thread
    // some time after the call returns, so the title keeps changing until
    // one change is heard.
    eval(*observed, "window.__history = 0, window.__renames = 0, 0");
    ASSERT_TRUE(wait_for_page(*observed, "(document.title = 'Renamed ' + (++window.__renames), 0) || "
                                         "window.__history >= 1"));

    // A navigation: the new document hears of it.
    ASSERT_TRUE(observed->navigate(dashboard("/second")));
    EXPECT_TRUE(wait_for_page(*observed, "location.pathname === '/second' && window.__history >= 1"));

}

// Standard error as far as it has been written, while a capture holds it.
std::string stderr_so_far() {
    std::fflush(stderr);
    std::ifstream in("/proc/self/fd/2", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ChromeWindow, ObservingAViewThatIsGoneIsReported) {
    ASSERT_NO_FATAL_FAILURE(launch());
    test_support::StderrCapture capture;
    window_chrome::observe_window_history(korvi::WebView(handle->runtime(), "gateway-missing"));
    const std::string line =
        "Could not observe window history: " + std::string(main_thread_dispatch::k_browser_tab_closed);
    EXPECT_TRUE(pump_until([&] { return stderr_so_far().find(line) != std::string::npos; }));
    EXPECT_NE(capture.finish().find(line + "\n"), std::string::npos);
}

TEST_F(ChromeWindow, NavigationReadGivesUpOnAStuckMainThread) {
    // Short enough for the stuck read, long enough for one the loop answers.
    reply_limit = std::chrono::seconds(2);
    ASSERT_NO_FATAL_FAILURE(launch());
    auto read = std::optional<platform::Result<main_thread_dispatch::WebViewNavigation>>();
    // Read from a plain thread while this (the main) thread runs no loop.
    std::thread reader([&] { read = main_thread_dispatch::read_web_view_navigation(*view); });
    reader.join();
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().message, main_thread_dispatch::k_browser_did_not_respond);

    // With the loop turning the read answers; a view that is gone answers
    // that the tab closed.
    read = std::nullopt;
    std::atomic<bool> done{false};
    std::thread again([&] {
        read = main_thread_dispatch::read_web_view_navigation(*view);
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    again.join();
    ASSERT_TRUE(read && *read) << (read ? read->error().message : "");
    EXPECT_EQ((*read)->uri, k_app_page);

    done = false;
    std::thread missing([&] {
        read = main_thread_dispatch::read_web_view_navigation(korvi::WebView(handle->runtime(), "gateway-missing"));
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    missing.join();
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().message, main_thread_dispatch::k_browser_tab_closed);
}

TEST_F(ChromeWindow, StylesheetHidesTheControlsInFullscreenAndSwapsTheMaximizeIcon) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    const std::string style = "getComputedStyle(document.querySelector(";
    EXPECT_EQ(eval(*view, style + "'.zentrova-window-controls')).display"), "flex");
    EXPECT_EQ(eval(*view, style + "'.maximize')).display"), "inline");
    EXPECT_EQ(eval(*view, style + "'.restore')).display"), "none");
    eval(*view, "window.dispatchEvent(new CustomEvent('zentrova:window-state', "
                "{detail: {maximized: true, fullscreen: true, focused: true}})), 0");
    EXPECT_EQ(eval(*view, style + "'.zentrova-window-controls')).display"), "none");
    EXPECT_EQ(eval(*view, style + "'.zentrova-window-drag-edge')).display"), "none");
    EXPECT_EQ(eval(*view, "getComputedStyle(document.documentElement)"
                          ".getPropertyValue('--zentrova-native-window-controls-width').trim()"),
              "0px");
    EXPECT_EQ(eval(*view, style + "'.maximize')).display"), "none");
    EXPECT_NE(eval(*view, style + "'.restore')).display"), "none");
}

class ChromeTitleBarScreenshot : public ChromeWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(ChromeTitleBarScreenshot, OfTheAppPage) {
    const bool dark = GetParam();
    ASSERT_NO_FATAL_FAILURE(launch(dark, 720, 240));
    // A page that asks the desktop nothing, so the picture does not depend
    // on commands this test leaves out.
    ASSERT_NO_FATAL_FAILURE(go("korvi://localhost/?mode=stopped"));
    ASSERT_NO_FATAL_FAILURE(wait_for_title_bar());
    ASSERT_TRUE(wait_for_page(*view, "document.getElementById('title').textContent === 'Zentrova is standing by'"));
    ASSERT_TRUE(wait_for_page(*view, "document.fonts.status === 'loaded' && "
                                     "matchMedia('(prefers-color-scheme: dark)').matches === " +
                                         std::string(dark ? "true" : "false")));
    std::optional<platform::Result<std::vector<std::uint8_t>>> png;
    view->snapshot_png([&](platform::Result<std::vector<std::uint8_t>> r) { png = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
    ASSERT_TRUE(*png) << png->error().message;
    const auto& bytes = **png;
    const test_support::PngPixels picture(bytes);
    ASSERT_EQ(picture.error(), "");
    EXPECT_EQ(json({picture.width(), picture.height()}), eval(*view, "[innerWidth, innerHeight]"));
    EXPECT_GT(picture.colours(), 16u) << "a blank picture";
    // The page's background, below the title bar at the far corner, in the
    // palette asked for.
    const int background = picture.at(picture.width() - 2, picture.height() - 2).luminance();
    if (dark) EXPECT_LT(background, 96);
    else EXPECT_GT(background, 160);
    // The title bar itself: the maximize button's square, whose left side
    // fills one column of pixels in the controls' colour, with the page's
    // background inside it.
    const json square = eval(*view, "(() => { const controls = document.querySelector('.zentrova-window-controls');"
                                    " const box = controls.querySelector('[data-action=toggle-maximize] svg')"
                                    ".getBoundingClientRect();"
                                    " return [box.left, box.top, ...getComputedStyle(controls).color.match(/\\d+/g)"
                                    ".map(Number)]; })()");
    ASSERT_EQ(square.size(), 5u) << square;
    const int left = static_cast<int>(std::lround(square[0].get<double>()));
    const int top = static_cast<int>(std::lround(square[1].get<double>()));
    const test_support::Rgb ink{square[2].get<int>(), square[3].get<int>(), square[4].get<int>()};
    for (const int y : {top + 6, top + 8, top + 10}) {
        const auto side = picture.at(left + 3, y);
        EXPECT_LE(std::abs(side.r - ink.r) + std::abs(side.g - ink.g) + std::abs(side.b - ink.b), 60)
            << "at " << left + 3 << "," << y << ": " << testing::PrintToString(side) << " for the controls' "
            << testing::PrintToString(ink);
        const auto inside = picture.at(left + 8, y);
        EXPECT_LE(std::abs(inside.luminance() - background), 12)
            << "at " << left + 8 << "," << y << ": " << testing::PrintToString(inside);
    }
    const auto dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "window-chrome";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / (dark ? "title-bar-dark.png" : "title-bar-light.png"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

INSTANTIATE_TEST_SUITE_P(Palette, ChromeTitleBarScreenshot, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace zentrova_desktop
