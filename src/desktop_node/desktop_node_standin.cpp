// The desktop bridge before it lands: it is never started, and the device
// settings requests and the bridge's own actions are refused.
#include "desktop_node/desktop_node.hpp"
#include "desktop_node/desktop_routes.hpp"

namespace zentrova_desktop::desktop_node {

void start_desktop_bridge(const korvi::AppHandle&) {}

platform::Result<nlohmann::json> native_device_settings_request(const korvi::AppHandle&, const korvi::WebView&,
                                                                const nlohmann::json&, std::string_view) {
    return platform::fail("Device settings are unavailable in this build.");
}

platform::Result<void> activate_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view, const korvi::AppHandle&) {
    if (auto checked = desktop_routes::check_desktop_route_id(client, route_id); !checked) return checked;
    return platform::fail("Desktop actions are unavailable in this build.");
}

}  // namespace zentrova_desktop::desktop_node
