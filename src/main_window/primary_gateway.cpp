#include "main_window/primary_gateway.hpp"

#include <memory>
#include <utility>

#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/local_gateway_monitor.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "native_browser/native_browser.hpp"
#include "notify/notify.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "tray/tray_menu.hpp"

namespace zentrova_desktop::primary_gateway {

void handle_main_page_load(const korvi::AppHandle& app, korvi::WebView& webview, int load_kind,
                           std::optional<std::uint64_t> generation, const std::optional<std::string>& url,
                           const std::optional<std::string>& bridge_token) {
    auto state = app.state<DesktopState>();
    if (!url || state->quitting.load()) return;
    // A newer load replaced the bridged document: this one no longer counts.
    auto tracked = native_browser_bridge::is_tracked_bridge_webview(*app.state<native_browser_bridge::NativeBrowserBridgeState>());
    if (!tracked || tracked != bridge_token) return;
    auto current = webview.url();
    if (!current) return;
    if (!gateway_windows::is_window_document_url(*app.state<gateway_windows::GatewayWindows>(), windows::k_main_label,
                                                 *current)) {
        return;
    }
    // The bridge has announced this page at its finish already.

    std::optional<std::uint64_t> released;
    std::optional<cli_service::GatewayServiceStatus> status;
    {
        auto navigation = state->navigation.lock();
        released = connection_view::release_connection_view(*navigation);
        if (load_kind == 1 && generation) {
            status = connection_view::update_remote_load_status(*navigation, *generation, true);
        }
    }
    if (status) tray_menu::refresh_tray_status(*state, *status);
    local_gateway_monitor::restart_local_gateway_monitor(*state, app, released.has_value(), released.value_or(0));
}

void on_main_document_ready(const korvi::AppHandle& app, korvi::WebView& webview, const std::string& url,
                            const std::optional<std::string>& bridge_token) {
    auto windows = app.try_state<gateway_windows::GatewayWindows>();
    auto state = app.try_state<DesktopState>();
    if (!windows || !state) return;
    std::optional<std::uint64_t> generation_now;
    if (auto navigation = state->navigation.try_lock()) generation_now = (*navigation)->navigation_generation;
    // The load's own record, whatever address the document moved on to.
    auto load = windows->take_main_load_event(url, false, generation_now);
    if (!load) return;
    handle_main_page_load(app, webview, load->kind, load->generation, load->url, bridge_token);
}

void on_remote_load_started(const korvi::AppHandle& app, std::optional<std::uint64_t> generation,
                            const std::optional<std::string>& bridge_token, DesktopState& state) {
    if (state.quitting.load()) return;
    auto tracked = native_browser_bridge::is_tracked_bridge_webview(*app.state<native_browser_bridge::NativeBrowserBridgeState>());
    if (!tracked || tracked != bridge_token) return;
    std::optional<cli_service::GatewayServiceStatus> status;
    {
        auto navigation = state.navigation.lock();
        if (generation) status = connection_view::update_remote_load_status(*navigation, *generation, false);
    }
    if (status) tray_menu::refresh_tray_status(state, *status);
}

platform::Result<void> open_primary_gateway(const korvi::AppHandle& app, std::string_view label,
                                            std::string_view failure_text, bool bring_forward) {
    auto state = app.state<DesktopState>();
    if (state->quitting.load()) return {};
    const auto error_status = main_window_status::remote_error_status(std::string(failure_text));

    if (label != windows::k_main_label) {
        if (bring_forward) {
            if (auto opened = main_window::open_connection_settings(*state, app, true); !opened) return opened;
        }
        {
            auto navigation = state->navigation.lock();
            connection_view::set_connection_status(*navigation, error_status);
        }
        tray_menu::refresh_tray_status(*state, error_status);
        if (!bring_forward) {
            notify::show_desktop_notification(app, std::string(k_primary_unavailable_title),
                                              std::string(failure_text));
        }
        return {};
    }

    // The main window itself failed: it shows the connection settings, and
    // closing them returns to the "remoteError" page with this status.
    auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    {
        auto navigation = state->navigation.lock();
        auto error_page = url_helpers::append_mode_query(*state, "remoteError");
        navigation->pending_view.reset();
        // No view is left, so the claim cannot fail.
        (void)connection_view::claim_window_connection(*navigation, gateway_operation_queue::current_selection(*queue),
                                                       desktop_state::ReturnToPage{std::move(error_page)});
        connection_view::set_connection_status(*navigation, error_status);
        navigation->last_remote_status = error_status;
        const auto settings_page = url_helpers::append_mode_query(*state, "connectionSettings");
        native_browser_bridge::reset_native_browser_bridge(*bridge, app);
        auto loaded = gateway_windows::load_gateway_page(app, settings_page, std::nullopt, 0, std::nullopt);
        if (!loaded) return std::unexpected(loaded.error());
    }
    tray_menu::refresh_tray_status(*state, error_status);
    if (bring_forward) windows::show_main_window(app);
    return {};
}

void on_main_window_page_event(const korvi::AppHandle& app, korvi::WebView& webview, const std::string& url,
                               korvi::PageLoadEvent event, const std::optional<std::string>& bridge_token) {
    const bool started = event == korvi::PageLoadEvent::Started;
    if (auto window = app.get_window(webview.window_label())) {
        gateway_windows::on_window_navigation(*window, url, started);
    }
    // A start is the new document's commit: it is announced to at once, and
    // again when it has finished loading, so that its calls never wait for a
    // ready event that went to a page still on its way.
    native_browser_bridge::native_browser_page_loaded(webview, started, bridge_token);
    auto state = app.try_state<DesktopState>();
    if (started && bridge_token && state && !state->quitting.load()) {
        native_browser_bridge::native_browser_page_loaded(webview, false, bridge_token);
    }

    auto windows = app.try_state<gateway_windows::GatewayWindows>();
    if (!windows || !state) return;
    // Read before the registry's lock is taken. Events arrive from the main
    // loop, where no step of this thread holds the lock; should one ever do,
    // the load carries no epoch rather than the loop hanging.
    std::optional<std::uint64_t> generation_now;
    if (auto navigation = state->navigation.try_lock()) generation_now = (*navigation)->navigation_generation;
    auto load = windows->take_main_load_event(url, started, generation_now);
    if (!load) return;
    if (started) {
        if (load->kind != 1) return;
        // At idle priority: after the loop's pending work of higher
        // priority, so the status follows what the load start itself set in
        // motion.
        app.main_thread().idle_once([app, generation = load->generation, bridge_token, state] {
            on_remote_load_started(app, generation, bridge_token, *state);
        });
        return;
    }
    handle_main_page_load(app, webview, load->kind, load->generation, load->url, bridge_token);
}

std::function<void(korvi::WebView&, const std::string&, korvi::PageLoadEvent)> main_window_page_load_handler(
    korvi::AppHandle app) {
    return [app = std::move(app)](korvi::WebView& webview, const std::string& url, korvi::PageLoadEvent event) {
        on_main_window_page_event(app, webview, url, event, std::nullopt);
    };
}

}  // namespace zentrova_desktop::primary_gateway
