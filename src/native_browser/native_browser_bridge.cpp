#include "native_browser/native_browser_bridge.hpp"

namespace zentrova_desktop::native_browser_bridge {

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
                                              std::uint64_t, desktop_state::NavigationState&, DesktopState&) {
    if (!document.load_now) return false;
    auto loaded = gateway_windows::load_gateway_page(app, dashboard_url, document.script, 1, std::string("primary"));
    if (!loaded) return std::unexpected(loaded.error());
    return true;
}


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
