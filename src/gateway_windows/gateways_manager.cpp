/*
 * Shows the Gateways page in a single window, found by its label: an existing window is brought
 * forward, otherwise one is created. Either way the registry first drops the main document it was
 * waiting for and "main" is refreshed, so that work is done even if the window then fails to open.
 * The record and the page settings are built separately and meet only in the create call.
 */
#include "gateway_windows/gateways_manager.hpp"

#include <nlohmann/json.hpp>

#include "core/windows.hpp"
#include "gateway_windows/gateway_profile_request.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

korvi::WindowRecord gateway_settings_record(const korvi::AppHandle& app) {
    korvi::WindowRecord record;
    record.label = std::string(k_settings_label);
    record.create = false;
    record.url = std::string(k_settings_page);
    record.title = "Gateways \u2014 " + app.context().product_name;
    record.width = k_settings_width;
    record.height = k_settings_height;
    record.min_width = k_settings_min_width;
    record.min_height = k_settings_min_height;
    return record;
}

korvi::WebViewSettings gateway_settings_webview() {
    korvi::WebViewSettings settings;
    settings.url = std::string(k_settings_page);
    settings.init_scripts = {window_chrome::native_desktop_init_script(std::nullopt, false)};
    // Runs for each navigation the page requests; an address that does not parse is refused just
    // like one that is not the Gateways page.
    settings.on_navigation = [](korvi::WebView&, const korvi::NavigationRequest& request) {
        auto url = platform::url::Url::parse(request.url);
        return url && is_gateways_page_url(*url);
    };
    return settings;
}

platform::Result<void> gateway_settings_window(const korvi::AppHandle& app) {
    auto windows = app.state<GatewayWindows>();
    {
        // The lock lasts only for this block, so the refresh of "main" and the window calls below
        // run without holding the registry.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        retire_awaited_main_document(**state);
    }
    refresh_window_document(app, windows::k_main_label);

    // The page is told to list its Gateways before the window is shown. A window without a webview
    // skips that step and is still brought forward.
    if (auto window = app.get_window(k_settings_label)) {
        if (auto webview = app.get_webview(k_settings_label)) {
            notify_gateway_profiles_changed(*windows, *webview, nlohmann::json::object());
        }
        if (!window->show()) return platform::fail(std::string(k_settings_not_shown));
        // A window that was not minimized has nothing to undo.
        (void)window->unminimize();
        if (!window->set_focus()) return platform::fail(std::string(k_settings_not_focused));
        return {};
    }
    auto window = app.create_window(gateway_settings_record(app), gateway_settings_webview());
    if (!window) return platform::fail(std::string(k_settings_not_opened));
    // The window stays open without the edge gesture; only resizing from
    // its edges is lost.
    if (!enable_edge_resize(*window)) return platform::fail(std::string(k_settings_controls_unprepared));
    return {};
}

}  // namespace zentrova_desktop::gateway_windows
