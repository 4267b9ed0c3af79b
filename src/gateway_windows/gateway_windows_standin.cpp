// The flows of the Gateway windows that have not landed yet: pages and
// menus that would need them are answered as a registry without them does,
// and the landed parts that call them get "nothing to do" or "unavailable".
#include "gateway_windows/gateway_windows_standin.hpp"

namespace zentrova_desktop::gateway_windows {

bool handle_gateway_menu_event(const korvi::AppHandle&, std::string_view) { return false; }

platform::Result<void> open_review_in_gateway_document(GatewayWindows&, const korvi::AppHandle&, const Review&) {
    return platform::fail("Connect to a Gateway in the main window, then open the Tessoria link again.");
}

platform::Result<nlohmann::json> handle_gateway_page_message(const korvi::AppHandle&, const korvi::WebView&,
                                                             const nlohmann::json&, std::string_view) {
    return platform::fail(std::string(k_window_changed));
}

platform::Result<void> show_gateway_notice(const korvi::AppHandle&) {
    return platform::fail("The connection settings document changed.");
}

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle&, const korvi::WebView&,
                                                         const nlohmann::json&) {
    return platform::fail("Saved Gateways are unavailable in this build.");
}

// No window shows a saved Gateway's document yet, so no record is current.
bool is_current_saved_gateway(GatewayWindows&, const gateway_operation::GatewayWindowRecord&) { return false; }

platform::Result<void> open_primary_gateway_window(const korvi::AppHandle&, const platform::url::Url&) {
    return platform::fail("The Primary Gateway window is unavailable in this build.");
}

platform::Result<void> gateway_settings_window(const korvi::AppHandle&) {
    return platform::fail("Could not open Gateway settings.");
}

void spawn_gateway_windows_sync(const korvi::AppHandle&) {}

// Nothing targets the Primary Gateway through a document of its own yet.
platform::Result<void> refresh_primary_window_document(const korvi::AppHandle&, std::string_view) { return {}; }

platform::Result<void> refresh_primary_target(GatewayWindows&, const korvi::AppHandle&, gateway_ws::GatewayClient&,
                                              std::uint64_t) {
    return platform::fail("The Primary Gateway target is unavailable in this build.");
}

void spawn_load_window_document(const korvi::AppHandle&, WindowDocument) {}

void spawn_gateway_ready(const WindowLoadContext&, LoadTicket) {}

void spawn_load_failure_report(const WindowLoadContext&, LoadTicket) {}

}  // namespace zentrova_desktop::gateway_windows
