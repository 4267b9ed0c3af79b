// The checks that guard what a desktop panel or a bridged dashboard asks of
// the desktop: the panel's route against the connection's, and the bridged
// document that a window still shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvi/app.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {
class DesktopState;
}
namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::desktop_routes {

// The panel's route id against the connection's current generation:
// "Desktop Gateway changed; refresh before trying again." when it moved on,
// "Gateway route unavailable" when the locks are poisoned.
platform::Result<void> check_desktop_route_id(gateway_ws::GatewayClient& client, std::uint64_t route_id);

// The panel's route id against the current Gateway route; then swaps
// `quitting` to true and answers whether it was false before.
platform::Result<bool> check_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                           DesktopState& state);

// The bridged desktop document that `window` shows under `token`: only for
// window "main", only while the document is ready (its load confirmed), only
// with that document's own token, and only while the window's current
// address still lies within the document's base. None otherwise, and when
// the bridge's lock is poisoned.
std::optional<native_browser_bridge::BridgedDocument> desktop_document_authority(
    native_browser_bridge::NativeBrowserBridgeState& bridge, const korvi::WebView& window, std::string_view token);

}  // namespace zentrova_desktop::desktop_routes
