// The desktop node and the desktop bridge, as the application core reaches
// them. Until they land, the node never shares the desktop and the bridge
// exports nothing.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "native_browser.hpp"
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
namespace zentrova_desktop::gateway_client {
class GatewayClient;
}

namespace zentrova_desktop::desktop_node {

// The panel's route id against the current Gateway route; then swaps
// `quitting` to true and answers whether it was false before.
platform::Result<bool> check_desktop_route(gateway_client::GatewayClient& client, std::uint64_t route_id,
                                           DesktopState& state);
// The bridge's own actions ("dashboard", "quickchat", "updates") after the
// same route check.
platform::Result<void> activate_desktop_route(gateway_client::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view action, const korvi::AppHandle& app);

// The bridged desktop document that `window` shows under `token`: only for
// window "main", only with that document's own token, and only while the
// window's current address still lies within the document's base. None
// otherwise, and when the bridge's lock is poisoned.
std::optional<native_browser_bridge::BridgedDocument> desktop_document_authority(
    native_browser_bridge::NativeBrowserBridgeState& bridge, const korvi::WebView& window, std::string_view token);

}  // namespace zentrova_desktop::desktop_node
