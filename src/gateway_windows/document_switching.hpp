// Putting a Gateway document into a window, on the main thread: the Primary
// Gateway's target as a document is loaded with, the switch that replaces a
// window's page by a new document web view, and the two main-thread steps of
// a window's document load: the commit, which checks that the window still
// wants what was resolved, and the report of a failure on the window's
// recovery page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_primary_not_ready = "The Primary Gateway is not ready yet.";
inline constexpr std::string_view k_connection_unavailable = "Native Gateway connection is unavailable.";

// What a document is loaded with: its address, and a script that runs in it
// before its own.
struct PrimaryDocumentTarget {
    platform::url::Url url;
    std::optional<std::string> detail;
};

// Where a pending document must point, as its resolution found it.
struct ResolvedGateway {
    bool is_primary = false;
    std::uint64_t primary_generation = 0;  // is_primary: the target's generation
    PrimaryDocumentTarget target;
    std::optional<std::string> saved_revision;  // a saved Gateway's revision
    // The SSH tunnel that serves the document; whoever drops it stops it.
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
};

// The tunnel of one load on its way to the window; what is left in it after
// the commit is the load's to stop.
using TunnelSlot = platform::Guarded<std::optional<ssh_tunnel::SshTunnelProcess>>;

// With the registry lock held: the Primary target; for a remote Primary
// Gateway the connection's current native control script is its detail.
platform::Result<PrimaryDocumentTarget> build_primary_document_target(const GatewayWindowsState& state,
                                                                      gateway_ws::GatewayClient* client);

// Main thread. Window `label` shows a new document of `gateway_id` at the
// target; "main" through the native browser bridge.
platform::Result<korvi::WebView> switch_window_to_gateway(const korvi::AppHandle& app, std::string_view label,
                                                          std::string_view gateway_id,
                                                          const PrimaryDocumentTarget& target);

// Main thread. Switches the ticket's window to what was resolved for it,
// unless anything it was planned on has moved (the cancelled sentence).
platform::Result<void> commit_opened_document(const korvi::AppHandle& app, const WindowDocument& document,
                                              ResolvedGateway resolved, const std::shared_ptr<TunnelSlot>& slot);

// Main thread. A failure of the ticket's load, shown on the window's
// recovery page when it shows one; anything else is left as it is.
platform::Result<void> report_open_failure(const korvi::AppHandle& app, const WindowDocument& document,
                                           std::string_view message);

}  // namespace zentrova_desktop::gateway_windows
