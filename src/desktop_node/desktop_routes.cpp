#include "desktop_node/desktop_routes.hpp"

#include "connection/gateway_ws.hpp"
#include "connection/native_control_auth.hpp"
#include "context/app_context.hpp"
#include "core/desktop_state.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::desktop_routes {

platform::Result<void> check_desktop_route_id(gateway_ws::GatewayClient& client, std::uint64_t route_id) {
    auto route = client.route_publication.lock_or("Gateway route unavailable");
    if (!route) return std::unexpected(route.error());
    auto config = client.config.lock_or("Gateway route unavailable");
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != route_id) {
        return platform::fail("Desktop Gateway changed; refresh before trying again.");
    }
    return {};
}

platform::Result<bool> check_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                           DesktopState& state) {
    if (auto checked = check_desktop_route_id(client, route_id); !checked) return std::unexpected(checked.error());
    return !state.quitting.exchange(true);
}


std::optional<native_browser_bridge::BridgedDocument> desktop_document_authority(
    native_browser_bridge::NativeBrowserBridgeState& bridge, const korvi::WebView& window, std::string_view token) {
    if (window.label() != app_context::main_window_label) return std::nullopt;
    std::optional<native_browser_bridge::BridgedDocument> document;
    {
        auto fields = bridge.fields.lock_or("native browser bridge");
        if (!fields) return std::nullopt;
        // A document that started loading again is not the page that asked:
        // until its load is confirmed, nothing it asked for may happen.
        if (!(*fields)->ready) return std::nullopt;
        document = (*fields)->document;
    }
    // An empty token is what a document that was never handed one would
    // send; it must not match a record whose token is missing too.
    if (!document || document->token.empty() || !platform::crypto::constant_time_equal(token, document->token)) {
        return std::nullopt;
    }
    auto base = platform::url::Url::parse(document->base);
    if (!base) return std::nullopt;
    auto current = window.url();
    if (!current || !native_control_auth::url_is_within_base(*current, *base)) return std::nullopt;
    return document;
}

}  // namespace zentrova_desktop::desktop_routes
