#include "native_browser/native_browser_bridge.hpp"

#include "context/app_context.hpp"
#include "core/windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "platform/log.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::native_browser_bridge {

namespace {
constexpr std::string_view k_native_browser_unprepared = "Could not prepare the native browser.";
}  // namespace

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

// Without the native browser the dashboard loads as a plain Gateway page
// with the bridge's adapter; the load kind marks it as the remote dashboard.
platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const platform::url::Url& dashboard_url,
                                              std::uint64_t, desktop_state::NavigationState&, DesktopState&) {
    if (!document.load_now) return false;
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!bridge) return platform::fail(std::string(k_native_browser_unprepared));
    auto adapter = enable_native_browser(*bridge, app, dashboard_url);
    if (!adapter || !*adapter) return platform::fail(std::string(k_native_browser_unprepared));
    auto loaded = gateway_windows::load_gateway_page(app, dashboard_url, document.script + "\n" + **adapter, 1,
                                                     std::string("primary"));
    if (!loaded) return std::unexpected(loaded.error());
    return true;
}

namespace {

// The grant of the dashboard's runtime capability, once per origin.
platform::Result<void> grant_dashboard_origin(BridgeFields& fields, const korvi::AppHandle& app,
                                              const platform::url::Url& dashboard_url) {
    const std::string origin = dashboard_url.origin().serialize();
    if (fields.granted_origins.contains(origin)) return {};
    auto capability = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::NativeBrowser,
                                                           windows::k_main_label, dashboard_url.href());
    if (!capability) return std::unexpected(capability.error());
    if (auto added = app.add_capability(*capability); !added) return added;
    fields.granted_origins.insert(origin);
    return {};
}

}  // namespace

// Nothing is bridged yet, so the dashboard always loads afresh. Its adapter
// is the window chrome's script: the dashboard keeps the system frame unless
// it announces that it hosts the title bar. The script does not wait for the
// bridge's ready event, which no bridge sends until the native browser lands.
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState& bridge,
                                                                   const korvi::AppHandle& app,
                                                                   const platform::url::Url& dashboard_url) {
    auto fields = bridge.fields.lock_or("Native browser bridge is unavailable.");
    if (!fields) return std::unexpected(fields.error());
    // A dashboard whose origin may not call the window chrome's commands
    // gets no script that would ask for them: it keeps the system frame, and
    // the dashboard itself still loads.
    if (auto granted = grant_dashboard_origin(**fields, app, dashboard_url); !granted) {
        platform::log::line({"Could not enable the native browser: ", granted.error().message});
        return std::optional<std::string>(std::string());
    }
    return std::optional<std::string>(window_chrome::native_desktop_init_script(dashboard_url.href(), false));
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
