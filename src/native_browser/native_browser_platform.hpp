// What a web view is doing, told to the part that owns it, and moving it
// through its history. WebKitGTK reports a view's address, title, history
// and loads through GObject signals on the main thread only: the main-thread
// work below connects them to the owner's handler, reads a view's navigation
// state, goes back, forward or stops, and takes a snapshot. Each piece is
// posted to the view and awaited (native_browser_dispatch.hpp).
//
// The handlers are called on the main thread; one with asynchronous work to
// do starts a task for it instead of waiting. A handler record remembers the
// thread that made it: calling or releasing it on another one is a
// programming error that ends the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/main_thread_dispatch.hpp"
#include "korvi/webview.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::native_browser_platform {

// The owner's handler, shared by every signal connected for one view.
template <class... Args>
class SignalHandlerRecord {
public:
    explicit SignalHandlerRecord(std::function<void(Args...)> handler)
        : m_handler(std::move(handler)), m_thread(std::this_thread::get_id()) {}
    ~SignalHandlerRecord() { check("released"); }
    SignalHandlerRecord(const SignalHandlerRecord&) = delete;
    SignalHandlerRecord& operator=(const SignalHandlerRecord&) = delete;

    void operator()(Args... args) const {
        check("called");
        if (m_handler) m_handler(args...);
    }

private:
    void check(const char* what) const;
    std::function<void(Args...)> m_handler;
    std::thread::id m_thread;
};

// --- loads ---

// Of WebKit's load events, the ones a load goes through.
enum class LoadChange { started, redirected, committed, finished };
// 0: a load is in progress; 1: the last load failed; 2: idle.
enum class LoadState : std::uint8_t { loading = 0, failed = 1, idle = 2 };
enum class LoadReport { started = 0, finished = 1, failed = 2 };

struct LoadError {
    std::string domain;  // "WebKitNetworkError", "WebKitPolicyError", ...
    int code = 0;
    // The address whose load failed, as WebKit names it.
    std::string uri{};
    // The load had committed: what failed is the document on screen (its
    // load cut short), not a move still on its way.
    bool committed = false;
};

// A cancelled load (network error 302) and a frame load interrupted by a
// policy change (policy error 102) are no failures worth telling.
bool is_ignored_load_error(const LoadError& error);

// What a Gateway window's handler hears of one load event, and the view's
// load state after it: a failed load is reported once, its later "finished"
// not at all, and a cancelled load not at all.
std::optional<LoadReport> report_load_change(LoadState& state, LoadChange change);
std::optional<LoadReport> report_load_failure(LoadState& state, const LoadError& error);

// --- main-thread work (each answers when it is done) ---

using ViewNavigation = main_thread_dispatch::WebViewNavigation;

// Empty texts where WebKit has none.
ViewNavigation read_view_navigation_state(WebKitWebView* view);

// "notify::uri", "notify::title", "notify::is-loading" and, when the view
// has one, its back-forward list's "changed": each emission calls `handler`
// once, without arguments. The connections live as long as the view.
bool watch_browser_tab_properties(WebKitWebView* view, std::function<void()> handler);

// A tab's loads: the load state follows "load-changed" quietly, and every
// failure reaches `on_failure`, which tells the ignored ones apart
// (is_ignored_load_error): after those nothing commits.
bool watch_browser_tab_loads(WebKitWebView* view, std::function<void(const LoadError&)> on_failure);

// A Gateway window's loads, reported as report_load_change and
// report_load_failure say.
bool watch_window_loads(WebKitWebView* view, std::function<void(LoadReport)> handler);

enum class ViewAction { back = 0, forward = 1, stop = 2 };
// Whether the view can go back or forward is not asked first.
bool apply_view_action(WebKitWebView* view, ViewAction action);

// --- the same as asynchronous steps ---

boost::asio::awaitable<platform::Result<ViewNavigation>> read_navigation_state(korvi::WebView view);
boost::asio::awaitable<platform::Result<void>> apply_browser_view_action(korvi::WebView view, ViewAction action);
// The visible region as PNG in standard Base64 with padding, or WebKit's
// error text; the reply comes when WebKit has made it.
boost::asio::awaitable<platform::Result<std::string>> snapshot_visible_region(korvi::WebView view);

}  // namespace zentrova_desktop::native_browser_platform
