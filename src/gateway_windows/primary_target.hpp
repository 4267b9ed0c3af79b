// The Primary Gateway's target as the registry keeps it: the dashboard and
// the native control script that the app's own connection gives, each
// effective change counted in primary_generation, and the windows that show
// the Primary Gateway following a change. A connection that only goes up or
// down changes the script's legacy credential, not the Gateway: the open
// pages are told the new credential where they stand instead of being
// loaded again, so that nothing a user typed into them is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/connection_hooks.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::gateway_windows {

// The native control of the connection's Gateway as it stands.
struct NativeControl {
    platform::url::Url dashboard_url;
    // The page script for documents of the dashboard.
    std::string script;
    // Redefines what that script hands the page as its credentials, for a
    // page that is already open.
    std::string page_auth_script;
    // A digest of the Gateway (its key) and the credential it was given.
    std::string connection_key;
};

using NativeControlCheck = std::function<platform::Result<void>(const NativeControl&)>;

// Builds the native control under the connection's configuration lock and
// runs `check` inside it; with the registry lock held, that one comes first.
// "Gateway configuration unavailable." without a configured Gateway (or on a
// poisoned lock), "Native Gateway connection changed." when the generation
// moved or the connection is not a remote one, "Invalid native Gateway
// address." for an address that does not parse.
platform::Result<NativeControl> native_control_script(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                      const NativeControlCheck& check);
// The control for a document at `document_url`, which must be the
// connection's dashboard (else the cancelled sentence).
platform::Result<NativeControl> primary_control_script(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                       std::string_view document_url);

// What storing a Primary target did.
struct PrimaryUpdate {
    // "main" has no entry, or shows the Primary Gateway without a recovery
    // page or a pending document (the windows sync's placeholder aside).
    bool main_free = false;
    // The fresh pending documents of the windows that must follow, in label
    // order.
    std::vector<WindowDocument> restage;
    // The windows whose open page only learns the new credential state.
    std::vector<std::pair<std::string, platform::url::Url>> in_place;
};

// With the registry lock held. A new address, or a new connection key (a
// new detail when neither target has a key), raises primary_generation and
// restages every window of the Primary Gateway that is not on its recovery
// page; "main" only with `include_main` and while it shows a page within its
// document. A detail that changes under the same key changes nothing else.
PrimaryUpdate update_primary_target(GatewayWindowsState& state, const platform::url::Url& url,
                                    std::optional<std::string> detail, bool remote, bool include_main,
                                    std::optional<std::string> connection_key = std::nullopt);

// Main thread: the Primary target follows the connection of `generation`.
platform::Result<void> refresh_primary_target(GatewayWindows& windows, const korvi::AppHandle& app,
                                              gateway_ws::GatewayClient& client, std::uint64_t generation);
// Main thread, after the connection published a state of `generation`.
void on_connection_state_published(const korvi::AppHandle& app, gateway_ws::GatewayClient& client,
                                   std::uint64_t generation);
// What the connection is given to reach the Gateway windows. Holds the
// application weakly: managed state must not keep it alive.
std::shared_ptr<connection_hooks::GatewayWindowsHook> connection_windows_hook(const korvi::AppHandle& app);

// Loads the fresh documents and tells the pages of `in_place` their new
// credential state (`page_auth_script`, when there is one).
void follow_primary_update(const korvi::AppHandle& app, PrimaryUpdate update,
                           const std::optional<std::string>& page_auth_script);

}  // namespace zentrova_desktop::gateway_windows
