// The desktop node and the desktop bridge, as the application core reaches
// them. Until they land, the node never shares the desktop and the bridge
// exports nothing (desktop_node_standin.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_routes.hpp"
#include "korvi/app.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::desktop_node {

class DesktopNode {};

platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(const korvi::AppHandle& app);
void wake_desktop_node(DesktopNode& node);
void shutdown_desktop_node(DesktopNode& node);
platform::Result<void> set_desktop_sharing(DesktopNode& node, bool on);

void start_desktop_bridge(const korvi::AppHandle& app);

platform::Result<nlohmann::json> native_device_settings_request(const korvi::AppHandle& app,
                                                                const korvi::WebView& caller,
                                                                const nlohmann::json& message, std::string_view token);

}  // namespace zentrova_desktop::desktop_node

namespace zentrova_desktop {
class DesktopState;
}
namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::desktop_node {

// The bridge's own actions ("dashboard", "quickchat", "updates") after the
// same route check.
platform::Result<void> activate_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view action, const korvi::AppHandle& app);

}  // namespace zentrova_desktop::desktop_node
