// The flows of the Gateway windows that have not landed yet: pages and
// menus that would need them are answered as a registry without them does,
// and the landed parts that call them get "nothing to do" or "unavailable".
#include "gateway_windows/gateway_windows_standin.hpp"

namespace zentrova_desktop::gateway_windows {

bool handle_gateway_menu_event(const korvi::AppHandle&, std::string_view) { return false; }

platform::Result<void> open_review_in_gateway_document(GatewayWindows&, const korvi::AppHandle&, const Review&) {
    return platform::fail("Connect to a Gateway in the main window, then open the Tessoria link again.");
}

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle&, const korvi::WebView&,
                                                         const nlohmann::json&) {
    return platform::fail("Saved Gateways are unavailable in this build.");
}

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

void spawn_gateway_notice_load(const korvi::AppHandle&, WindowDocument, platform::url::Url) {}

platform::Result<void> open_gateway_window_for_page(const korvi::AppHandle&, std::string_view, const SourcePage&,
                                                    std::optional<std::string>, bool) {
    return platform::fail("Opening Gateways from a dashboard is unavailable in this build.");
}

}  // namespace zentrova_desktop::gateway_windows
