// The flows of the Gateway windows that have not landed yet: the Gateways
// manager and its page requests, the Gateways menus and review links are
// answered as a registry without them does.
#include "gateway_windows/gateway_windows.hpp"

namespace zentrova_desktop::gateway_windows {

bool handle_gateway_menu_event(const korvi::AppHandle&, std::string_view) { return false; }

platform::Result<void> open_review_in_gateway_document(GatewayWindows&, const korvi::AppHandle&, const Review&) {
    return platform::fail("Connect to a Gateway in the main window, then open the Tessoria link again.");
}

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle&, const korvi::WebView&,
                                                         const nlohmann::json&) {
    return platform::fail("Saved Gateways are unavailable in this build.");
}

platform::Result<void> gateway_settings_window(const korvi::AppHandle&) {
    return platform::fail("Could not open Gateway settings.");
}

}  // namespace zentrova_desktop::gateway_windows
