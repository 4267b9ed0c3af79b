#include "app/app_events.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "keep_awake/keep_awake.hpp"
#include "keep_awake/sleep_bridge.hpp"
#include "main_window/main_window.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "quickchat/quickchat.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::app_events {

namespace {

using Kind = korvi::WindowEvent::Kind;

std::shared_ptr<const QuitSettings> quit_settings(const korvi::AppHandle& app) {
    std::shared_ptr<const QuitSettings> settings = app.try_state<QuitSettings>();
    if (!settings) settings = std::make_shared<const QuitSettings>();
    return settings;
}

void quit_step(const korvi::AppHandle& app, std::string_view step) {
    if (auto settings = app.try_state<QuitSettings>(); settings && settings->observer) settings->observer(step);
}

bool is_gateway_label(std::string_view label) { return label.starts_with("gateway-"); }

// How long the Gateway has to answer the close frame of our session.
constexpr std::chrono::seconds k_gateway_close_answer{1};
// What the exit barrier leaves of the deadline for the steps after it.
constexpr std::chrono::seconds k_exit_margin{1};

// A Gateway that only sees its socket drop cannot tell a quit from a crash:
// the session ends with a close frame, and no new one starts.
void close_gateway_connection(const korvi::AppHandle& app) {
    auto client = app.try_state<gateway_ws::GatewayClient>();
    auto runtime = app_runtime::app_runtime(app);
    if (!client || !runtime) return;
    connect_loop::close_gateway_connection(*client, **runtime, k_gateway_close_answer);
}


void schedule_window_state_update(const korvi::Window& window) {
    auto app = window.app();
    app.main_thread().idle_once(
        [app, label = window.label()]() { window_chrome::dispatch_window_state_on_idle(app, label); });
}

// Not joined: the process ends while they run. The exit thread has no name;
// the watch of its deadline is named for anyone reading a stuck process.
void spawn_detached(std::string name, std::function<void()> body) {
    auto thread = platform::spawn_thread(platform::ThreadOptions{std::move(name)}, std::move(body));
    if (!thread) platform::fatal("failed to spawn thread");
    thread->detach();
}

// The last resort of a quit that does not end in time, armed until the
// process is gone: not only the exit thread's steps may hang, but also the
// exit it asks of the main thread (held by something else just then) and
// whatever runs after the loop. It ends the children we started, says so and
// leaves with the requested status. It must not rely on anything the
// process's exit destroys.
void watch_quit_deadline(std::chrono::milliseconds limit, int exit_code) {
    std::this_thread::sleep_for(limit);
    const std::size_t children = platform::process::end_child_processes();
    platform::log::line({"Zentrova could not finish quitting in time; stopped ", std::to_string(children),
                         " child process(es) and exited."});
    std::_Exit(exit_code);
}

}  // namespace

void handle_window_event(korvi::Window& window, const korvi::WindowEvent& event) {
    const std::string label = window.label();
    auto app = window.app();

    if (auto windows = app.try_state<gateway_windows::GatewayWindows>()) {
        if (event.kind == Kind::CloseRequested) gateway_windows::retire_window_document(*windows, app, label);
        if (event.kind == Kind::Destroyed) gateway_windows::forget_gateway_window(*windows, window, label);
    }
    if (event.kind == Kind::Destroyed) {
        if (auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>()) {
            native_browser_bridge::forget_native_browser_window(*bridge, label);
        }
    }

    if ((label == windows::k_main_label || is_gateway_label(label)) &&
        (event.kind == Kind::Resized || event.kind == Kind::Focused)) {
        schedule_window_state_update(window);
    }

    if (label == windows::k_main_label && event.kind == Kind::Resized) {
        // Counted here, as the resize happens: the layout of an older resize
        // that has not run yet then knows it is not the newest.
        if (auto browser = app.try_state<native_browser::NativeBrowserState>()) {
            const std::uint64_t resize = browser->count_main_window_resize();
            if (auto runtime = app_runtime::app_runtime(app)) {
                (*runtime)->spawn(native_browser::relayout_browser_tabs_on_resize(app, resize));
            }
        }
    }

    if (label == quickchat::k_quickchat_label) {
        if (event.kind == Kind::CloseRequested) {
            event.prevent_close();
            quickchat::request_quickchat_hide(app);
            return;
        }
        if (event.kind == Kind::Focused && !event.focused) {
            auto focused = window.is_focused();
            if (!focused || !*focused) quickchat::request_quickchat_hide(app);
        }
        return;
    }

    if (event.kind == Kind::CloseRequested && !is_gateway_label(label)) {
        auto state = app.state<DesktopState>();
        if (state->quitting.load()) return;
        event.prevent_close();
        // Hiding fails only for a window that is already gone, which leaves
        // nothing to keep.
        (void)window.hide();
    }
}

void handle_run_event(korvi::AppHandle& app, const korvi::RunEvent& event) {
    if (event.kind == korvi::RunEvent::Kind::ExitRequested) {
        auto state = app.try_state<DesktopState>();
        if (!state || state->exit_allowed.load()) return;
        event.prevent_exit();
        const int code = event.code.value_or(0);
        if (state->quitting.exchange(true)) return;
        begin_quit(state, app, code);
        return;
    }
    if (event.kind == korvi::RunEvent::Kind::Exit) {
        if (auto keep_awake = app.try_state<keep_awake::KeepAwake>()) keep_awake::shutdown_keep_awake(*keep_awake);
        if (auto bridge = app.try_state<sleep_bridge::SleepBridge>()) sleep_bridge::stop_sleep_bridge(*bridge);
    }
}

void begin_quit(const std::shared_ptr<DesktopState>& state, const korvi::AppHandle& app, int exit_code) {
    quit_step(app, "begin");
    if (auto node = app.try_state<desktop_node::DesktopNode>()) desktop_node::stop_desktop_node(*node);
    quit_step(app, "wake desktop node");
    if (auto keep_awake = app.try_state<keep_awake::KeepAwake>()) keep_awake::stop_keep_awake(*keep_awake);
    quit_step(app, "stop keep-awake");
    desktop_state::supersede_navigation(*state);
    quit_step(app, "supersede navigation");
    gateway_operation_queue::bump_selection(*app.state<gateway_operation_queue::GatewayOperationQueue>());
    quit_step(app, "bump selection");
    state->ssh_tunnel.mark_tunnel_state_closing();
    quit_step(app, "close tunnel state");
    gateway_windows::drain_gateway_windows(*app.state<gateway_windows::GatewayWindows>(), app);
    quit_step(app, "drain Gateway windows");
    const auto limit = quit_settings(app)->deadline;
    spawn_detached({}, [app, state, exit_code] { finish_quit(app, state, exit_code); });
    spawn_detached("zentrova-quit-deadline", [limit, exit_code] { watch_quit_deadline(limit, exit_code); });
}

void finish_quit(korvi::AppHandle app, std::shared_ptr<DesktopState> state, int exit_code) {
    const auto settings = quit_settings(app);
    // The watch of the deadline started with this thread.
    const auto deadline = std::chrono::steady_clock::now() + settings->deadline;
    // First, while an SSH tunnel still carries the session to its Gateway.
    close_gateway_connection(app);
    quit_step(app, "close Gateway connection");
    if (auto node = app.try_state<desktop_node::DesktopNode>()) desktop_node::shutdown_desktop_node(*node);
    quit_step(app, "shut down desktop node");
    if (auto keep_awake = app.try_state<keep_awake::KeepAwake>()) keep_awake::shutdown_keep_awake(*keep_awake);
    quit_step(app, "shut down keep-awake");
    state->ssh_tunnel.shutdown_ssh_tunnel();
    quit_step(app, "shut down SSH tunnel");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - k_exit_margin -
                                                                            std::chrono::steady_clock::now());
    const auto limit = std::clamp(left, std::chrono::milliseconds::zero(), settings->gateway_work_limit);
    if (!gateway_windows::shutdown_gateway_windows(*app.state<gateway_windows::GatewayWindows>(), limit))
        platform::log::line({"Zentrova stopped waiting for Gateway work that did not end in time."});
    quit_step(app, "shut down Gateway windows");
    // What is still running belongs to work nothing above waits for (a CLI
    // run of an operation, the Chrome setup, a tunnel a flow is starting):
    // it ends with the program, and nothing starts after it.
    if (const std::size_t children = platform::process::end_child_processes(); children > 0) {
        platform::log::line({"Zentrova stopped ", std::to_string(children),
                             " child process(es) still running at its exit."});
    }
    quit_step(app, "end child processes");
    state->exit_allowed.store(true);
    quit_step(app, "exit allowed");
    app.exit(exit_code);
}

}  // namespace zentrova_desktop::app_events
