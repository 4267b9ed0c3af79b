// The desktop node before it lands: a node without a worker, which has
// nothing to stop, and a bridge that is never started.
#include "desktop_node/desktop_node.hpp"

#include "desktop_node/desktop_routes.hpp"

namespace zentrova_desktop::desktop_node {

platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(const korvi::AppHandle&) {
    return std::make_shared<DesktopNode>();
}

void wake_desktop_node(DesktopNode&) {}
void shutdown_desktop_node(DesktopNode&) {}

platform::Result<void> set_desktop_sharing(DesktopNode&, bool) {
    return platform::fail("Desktop sharing is unavailable.");
}

void start_desktop_bridge(const korvi::AppHandle&) {}

platform::Result<nlohmann::json> native_device_settings_request(const korvi::AppHandle&, const korvi::WebView&,
                                                                const nlohmann::json&, std::string_view) {
    return platform::fail("Device settings are unavailable in this build.");
}

}  // namespace zentrova_desktop::desktop_node

namespace zentrova_desktop::desktop_node {

platform::Result<void> activate_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view, const korvi::AppHandle&) {
    if (auto checked = desktop_routes::check_desktop_route_id(client, route_id); !checked) return checked;
    return platform::fail("Desktop actions are unavailable in this build.");
}

}  // namespace zentrova_desktop::desktop_node
