// The native browser before it lands: nothing is bridged, laid out or set up.
#include "native_browser.hpp"

#include "desktop_state.hpp"

namespace zentrova_desktop::native_browser {

void sync_browser_surface_layout(NativeBrowserState&, const korvi::AppHandle&) {}

void schedule_chrome_setup(DesktopState&, const korvi::AppHandle&, ChromeSetupJob, bool) {}

platform::Result<void> start_chrome_setup_worker(DesktopState&, const korvi::AppHandle&, ChromeSetupJob) {
    return platform::fail("Chrome setup is unavailable in this build.");
}

platform::Result<nlohmann::json> native_browser_request(const korvi::AppHandle&, const korvi::WebView&,
                                                        const nlohmann::json&, std::string_view) {
    return platform::fail("The native browser is unavailable in this build.");
}

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::native_browser_bridge {

void native_browser_page_loaded(const korvi::AppHandle&, bool, const std::optional<std::string>&) {}

bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t document_generation) {
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!bridge) return false;
    auto fields = bridge->fields.lock_or("poisoned");
    if (!fields) return false;
    return (*fields)->document && (*fields)->ready && (*fields)->document_generation == document_generation;
}

// The bridge has no browser tabs to clean up until the native browser lands.
void reset_native_browser_bridge(NativeBrowserBridgeState& bridge, const korvi::AppHandle&) {
    auto fields = bridge.fields.lock_or("native browser bridge");
    if (!fields) return;
    (*fields)->document.reset();
    (*fields)->ready = false;
    ++(*fields)->document_generation;
}

// Without the native browser the dashboard loads as a plain Gateway page;
// the load kind marks it as the remote dashboard.
platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const platform::url::Url& dashboard_url,
                                              std::uint64_t, NavigationState&, DesktopState&) {
    if (!document.load_now) return false;
    auto loaded = gateway_windows::load_gateway_page(app, dashboard_url, document.script, 1, std::string("primary"));
    if (!loaded) return std::unexpected(loaded.error());
    return true;
}

}  // namespace zentrova_desktop::native_browser_bridge

namespace zentrova_desktop::native_browser_bridge {

// Nothing is bridged yet, so the dashboard always loads afresh, with an
// adapter that adds nothing.
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState&, const korvi::AppHandle&,
                                                                   const platform::url::Url&) {
    return std::optional<std::string>(std::string());
}

// Until the native browser lands, the bridge's document record is all there
// is to answer from.
std::optional<std::string> is_tracked_bridge_webview(NativeBrowserBridgeState& bridge) {
    auto fields = bridge.fields.lock_or("native browser bridge");
    if (!fields || !(*fields)->document) return std::nullopt;
    return (*fields)->document->url;
}

void on_main_window_remote_load_started(const korvi::AppHandle& app, const std::string& url,
                                        std::function<void()> on_idle) {
    native_browser_page_loaded(app, true, url);
    // At idle priority: after the loop's pending work of higher priority, so
    // the status follows what the load start itself set in motion.
    app.main_thread().idle_once(std::move(on_idle));
}

}  // namespace zentrova_desktop::native_browser_bridge

// The main-thread reply wait the window chrome and the history observer use.
namespace zentrova_desktop::native_browser {

namespace {
std::atomic<std::int64_t> g_reply_limit_ms{30'000};
}  // namespace

std::chrono::milliseconds main_thread_reply_limit() noexcept {
    return std::chrono::milliseconds(g_reply_limit_ms.load());
}

void set_main_thread_reply_limit_for_tests(std::chrono::milliseconds limit) noexcept {
    g_reply_limit_ms.store(limit.count());
}

platform::Error main_thread_reply_failure(const platform::Error& error) {
    if (error.is(platform::async::timeout_kind)) return platform::Error(std::string(k_browser_did_not_respond));
    return platform::Error(std::string(k_browser_tab_closed));
}

platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view) {
    auto posted = post_to_main_thread(view, [view](WebKitWebView*) -> platform::Result<WebViewNavigation> {
        auto state = view.navigation_state();
        if (!state) return std::unexpected(state.error());
        return WebViewNavigation{state->uri, state->title, state->can_go_back, state->can_go_forward};
    });
    if (!posted) return std::unexpected(posted.error());
    auto reply = wait_main_thread_reply(*posted);
    if (!reply) return std::unexpected(reply.error());
    return std::move(*reply);
}

}  // namespace zentrova_desktop::native_browser
