// The native browser and its bridge into the dashboard, as the application
// core reaches them. Until the native browser lands, no dashboard document is
// ever bridged: the states stay empty and its page commands answer that the
// native browser is unavailable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop {
class DesktopState;
struct NavigationState;
}

namespace zentrova_desktop::native_browser {

class NativeBrowserState {};

// The Chrome setup worker that the slot of the desktop state holds.
class ChromeSetupWorker;

struct ChromeSetupJob {
    std::optional<std::string> action;             // "inspect", "install", "verify"; none asks the user
    std::optional<std::uint64_t> document_scope;   // the bridged document that asked
};

void sync_browser_surface_layout(NativeBrowserState& state, const korvi::AppHandle& app);
void schedule_chrome_setup(DesktopState& desktop, const korvi::AppHandle& app, ChromeSetupJob job, bool user_asked);
platform::Result<void> start_chrome_setup_worker(DesktopState& desktop, const korvi::AppHandle& app, ChromeSetupJob job);

platform::Result<nlohmann::json> native_browser_request(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                        const nlohmann::json& message, std::string_view token);

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::native_browser_bridge {

struct BridgedDocument {
    std::string url;
    std::string base;
    std::string token;
};

struct BridgeFields {
    std::optional<BridgedDocument> document;
    bool ready = false;
    std::uint64_t document_generation = 0;
};

class NativeBrowserBridgeState {
public:
    platform::Guarded<BridgeFields> fields{"native browser bridge"};
};

void native_browser_page_loaded(const korvi::AppHandle& app, bool started, const std::optional<std::string>& url);
bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t document_generation);
// Main thread: forgets the bridged document before the main window loads a
// page of its own.
void reset_native_browser_bridge(NativeBrowserBridgeState& bridge, const korvi::AppHandle& app);
// Main thread, with the navigation lock held: loads the recorded dashboard
// into window "main" with the bridge enabled for it. False when the registry
// said not to load it now.
platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const platform::url::Url& dashboard_url,
                                              std::uint64_t generation, NavigationState& navigation,
                                              DesktopState& state);

}  // namespace zentrova_desktop::native_browser_bridge

namespace zentrova_desktop::native_browser_bridge {

// Enables the bridge for the dashboard document at `dashboard_url` in window
// "main"; answers the adapter script to inject with its next load, or none
// when the bridge already serves that document.
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState& bridge,
                                                                   const korvi::AppHandle& app,
                                                                   const platform::url::Url& dashboard_url);

}  // namespace zentrova_desktop::native_browser_bridge

namespace zentrova_desktop::native_browser_bridge {

// The URL of the document the bridge tracks; nothing when it tracks none or
// its lock is unusable.
std::optional<std::string> is_tracked_bridge_webview(NativeBrowserBridgeState& bridge);

// Main thread, on the start of a remote dashboard load into window "main":
// the bridge sees the load, then `on_idle` runs once from the main loop at
// the application's idle priority, after the loop's more urgent work.
void on_main_window_remote_load_started(const korvi::AppHandle& app, const std::string& url,
                                        std::function<void()> on_idle);

}  // namespace zentrova_desktop::native_browser_bridge

// Main-thread work for a web view, and the native browser's bounded wait for
// its reply.
namespace zentrova_desktop::native_browser {

inline constexpr std::string_view k_browser_did_not_respond =
    "The browser did not respond. Try again after the page loads.";
inline constexpr std::string_view k_browser_tab_closed = "The browser tab closed before the operation completed.";

// What a web view shows and where its history can go; each text is empty
// when the view has none.
struct WebViewNavigation {
    std::string uri;
    std::string title;
    bool can_go_back = false;
    bool can_go_forward = false;
};

// How long a wait for a main-thread reply lasts: 30 seconds, unless a test
// shortens it.
std::chrono::milliseconds main_thread_reply_limit() noexcept;
void set_main_thread_reply_limit_for_tests(std::chrono::milliseconds limit) noexcept;

// The reply's failure in the browser's own words: the wait ran out, or the
// work was dropped without an answer (the view or the loop went away).
platform::Error main_thread_reply_failure(const platform::Error& error);

// Runs `work` with the view's WebKit view on the main thread (inline there)
// and answers the receiver of its one reply. The work is dropped unanswered
// when the view is gone by the time it runs. Fails with the window shell's
// text when the loop no longer takes work.
template <class F, class R = std::invoke_result_t<F&, WebKitWebView*>>
platform::Result<platform::async::OneShotReceiver<R>> post_to_main_thread(const korvi::WebView& view, F work) {
    static_assert(!std::is_void_v<R>, "main-thread work answers a value");
    auto slot = platform::async::OneShot<R>::make();
    auto task = [view, work = std::move(work), sender = std::move(slot.first)]() mutable {
        WebKitWebView* webkit = view.webkit_view();
        if (!webkit) return;
        sender.send(work(webkit));
    };
    const korvi::MainThread main = view.app().main_thread();
    if (main.is_main_thread()) {
        task();
    } else if (!main.post(std::move(task))) {
        return platform::fail(korvi::event_loop_unavailable);
    }
    return std::move(slot.second);
}

// Suspends the awaiting task until the reply comes, for at most
// main_thread_reply_limit(). A file that instantiates this also instantiates
// race(): see the note on -Wmismatched-new-delete there.
template <class R>
boost::asio::awaitable<platform::Result<R>> await_main_thread_reply(platform::async::OneShotReceiver<R> receiver) {
    platform::async::OneShotReceiver<R>* pending = &receiver;
    auto answer = co_await platform::async::with_timeout(pending->receive(), main_thread_reply_limit());
    if (!answer) co_return std::unexpected(main_thread_reply_failure(answer.error()));
    co_return std::move(*answer);
}

// The same wait for plain threads (the blocking pool, the operation worker).
template <class R>
platform::Result<R> wait_main_thread_reply(platform::async::OneShotReceiver<R>& receiver) {
    auto answer = receiver.wait_for(main_thread_reply_limit());
    if (!answer) return std::unexpected(main_thread_reply_failure(answer.error()));
    return std::move(*answer);
}

// The view's navigation, read on the main thread. For plain threads: it
// waits for the main thread's reply, within the bound above.
platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view);

}  // namespace zentrova_desktop::native_browser
