// The registry before the Gateway windows land: no window ever holds a
// Gateway document, so there is nothing to retire, drain or refresh, and a
// page message can only come from a document the registry does not know.
#include "gateway_windows/gateway_windows.hpp"

namespace zentrova_desktop::gateway_windows {

void retire_window_document(GatewayWindows&, const korvi::AppHandle&, std::string_view) {}
void forget_gateway_window(GatewayWindows&, const korvi::Window&, std::string_view) {}
void on_window_navigation(const korvi::Window&, std::string_view, bool) {}
bool handle_gateway_menu_event(const korvi::AppHandle&, std::string_view) { return false; }
void drain_gateway_windows(GatewayWindows&, const korvi::AppHandle&) {}
void shutdown_gateway_windows(GatewayWindows&) {}
void request_gateway_windows_sync(const korvi::AppHandle&) {}

platform::Result<void> open_review_in_gateway_document(GatewayWindows&, const korvi::AppHandle&, const Review&) {
    return platform::fail("Connect to a Gateway in the main window, then open the Tessoria link again.");
}

platform::Result<nlohmann::json> handle_gateway_page_message(const korvi::AppHandle&, const korvi::WebView&,
                                                             const nlohmann::json&, std::string_view) {
    return platform::fail(std::string(k_window_changed));
}

bool main_window_assigned_gateway(GatewayWindows&) { return false; }

platform::Result<bool> navigate_gateway_document(GatewayWindows&, const korvi::Window&, const platform::url::Url&) {
    return false;
}

platform::Result<void> show_gateway_notice(const korvi::AppHandle&) {
    return platform::fail("The connection settings document changed.");
}

void schedule_gateway_windows_sync(const korvi::AppHandle&) {}

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle&, const korvi::WebView&,
                                                         const nlohmann::json&) {
    return platform::fail("Saved Gateways are unavailable in this build.");
}

// Until the registry lands it holds no entry for window "main".
bool main_window_is_idle_primary(GatewayWindows&) { return true; }

// No window shows a saved Gateway's document yet, so no record is current.
bool is_current_saved_gateway(GatewayWindows&, const gateway_operation::GatewayWindowRecord&) { return false; }

platform::Result<void> open_primary_gateway_window(const korvi::AppHandle&, const platform::url::Url&) {
    return platform::fail("The Primary Gateway window is unavailable in this build.");
}

platform::Result<void> gateway_settings_window(const korvi::AppHandle&) {
    return platform::fail("Could not open Gateway settings.");
}

}  // namespace zentrova_desktop::gateway_windows
