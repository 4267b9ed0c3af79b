/*
 * Turns a settings panel name into a dashboard URL or the Gateways manager window, and decides
 * what opening the dashboard means for window "main". A panel request is checked against the
 * bridged document first, and the route is then built on that document's URL. The open-dashboard
 * step tries the way back from the connection settings, then the window's own document, and queues
 * a select operation when neither applies.
 */
#include "main_window/main_window_routes.hpp"

#include <array>
#include <span>
#include <utility>

#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/main_window.hpp"
#include "native_browser/native_browser.hpp"
#include "notify/notify.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::main_window_routes {

namespace {

constexpr std::array<std::string_view, 2> k_model_setup_route = {"settings", "model-setup"};
constexpr std::array<std::string_view, 3> k_permissions_route = {"settings", "device", "permissions"};

// With the model-setup segments, a base ending in /app/?x=1#top gives /app/settings/model-setup. A
// URL with an opaque path, such as a mailto: one, has no segments to extend and is refused.
platform::Result<SettingsRoute> dashboard_route(std::string_view base, std::span<const std::string_view> segments) {
    auto url = platform::url::Url::parse(base);
    if (!url || url->has_opaque_path()) return platform::fail(std::string(k_gateway_url_invalid));
    // An empty value removes the part; neither setter can be refused.
    (void)url->set_search("");
    (void)url->set_hash("");
    // Also drops one empty last segment, so /app/ gives /app/settings/...
    if (!url->append_path_segments(segments)) return platform::fail(std::string(k_gateway_url_invalid));
    return SettingsRoute(std::move(*url));
}

platform::Result<void> open_settings_panel(DesktopState& state, const korvi::AppHandle& app, std::string_view token,
                                           std::string_view panel) {
    auto window = app.get_window(windows::k_main_label);
    auto webview = app.get_webview(windows::k_main_label);
    if (!window || !webview) return platform::fail(std::string(k_settings_main_unavailable));
    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    // The token must match the web view's document before any panel opens, "gateways" included;
    // the route's base comes from this answer and not from the request.
    auto document = desktop_routes::desktop_document_authority(*bridge, *webview, token);
    if (!document) return platform::fail(std::string(k_settings_document_changed));
    auto route = open_settings_route(document->url, panel);
    if (!route) return std::unexpected(route.error());
    if (std::holds_alternative<OpenGatewaysManager>(*route)) return gateway_windows::gateway_settings_window(app);
    return main_window::open_url_in_main_window(state, app, std::get<platform::url::Url>(*route), true);
}

}  // namespace

// "gateways" and unknown names are settled before `base` is parsed, so an invalid base matters
// just to the two dashboard panels.
platform::Result<SettingsRoute> open_settings_route(std::string_view base, std::string_view panel) {
    if (panel == "gateways") return SettingsRoute(OpenGatewaysManager{});
    if (panel == "ai-setup") return dashboard_route(base, k_model_setup_route);
    if (panel == "permissions") return dashboard_route(base, k_permissions_route);
    return platform::fail(std::string(k_panel_unsupported));
}

void open_device_settings_panel(const korvi::AppHandle& app, std::string_view token, std::string_view panel,
                                platform::async::OneShotSender<platform::Result<void>> reply) {
    auto state = app.state<DesktopState>();
    reply.send(open_settings_panel(*state, app, token, panel));
}

platform::Result<bool> main_window_has_own_document(DesktopState& state, const korvi::AppHandle& app) {
    // Asked before the registry, so that quitting triggers no reload.
    if (state.quitting.load()) return true;
    auto windows = app.state<gateway_windows::GatewayWindows>();
    auto reloaded = gateway_windows::reload_main_primary_document(*windows, app);
    if (!reloaded) return std::unexpected(reloaded.error());
    if (*reloaded) return true;
    return state.navigation.lock()->retained;
}

std::optional<std::string> run_open_dashboard_step(const korvi::AppHandle& app) {
    auto state = app.state<DesktopState>();
    if (state->quitting.load()) return std::nullopt;
    auto returned = main_window::return_from_connection_settings(*state, app);
    // Stays false when the return failed or already brought a page back;
    // main_window_has_own_document can reload the window, so it must not run after a successful
    // return.
    platform::Result<bool> own = false;
    if (returned && !*returned) own = main_window_has_own_document(*state, app);
    windows::show_main_window(app);

    // The window has been raised by now, so a failure is reported with it in view, and a failure
    // queues no operation.
    std::optional<std::string> failure;
    if (!returned) failure = returned.error().message;
    else if (!own) failure = own.error().message;
    if (failure) {
        platform::log::line(*failure);
        notify::show_desktop_notification(app, "Zentrova", *failure);
        return failure;
    }
    // Both results hold values here, since a failure has returned above.
    if (!*returned && !*own) {
        auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
        // A refused enqueue only means the worker is gone; the tray catches
        // up with the next status it is given.
        (void)gateway_operation_queue::enqueue_gateway_operation(*queue, gateway_operation::SelectOperation{});
    }
    return std::nullopt;
}

}  // namespace zentrova_desktop::main_window_routes
