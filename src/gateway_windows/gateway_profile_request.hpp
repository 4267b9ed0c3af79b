// The gateway_profile_request command: the Gateways page lists, opens,
// saves and removes saved Gateways through it, in the Gateways manager
// window or as the recovery page of a Gateway window. A change to the store
// carries over to the windows: every window that shows the changed Gateway
// gets a new document (of its new id after an edit), windows of a removed
// Gateway close, "main" falls back to the Primary Gateway, and the other
// Gateways pages hear of the change.
//
// The message is outside input: only the keys below are read, each counted
// absent when its value has another JSON type. Store calls run on the
// command's own thread; registry and window steps run on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_settings_only = "Saved Gateways can only be managed from Gateway settings.";
inline constexpr std::string_view k_missing_profile_action = "Missing saved Gateway action.";
inline constexpr std::string_view k_unknown_profile_action = "Unknown saved Gateway action.";
inline constexpr std::string_view k_choose_saved_gateway = "Choose a saved Gateway.";
inline constexpr std::string_view k_enter_gateway_name = "Enter a Gateway name.";
inline constexpr std::string_view k_enter_gateway_connection = "Enter a Gateway connection.";
inline constexpr std::string_view k_invalid_gateway_connection = "Invalid Gateway connection.";
inline constexpr std::string_view k_unreadable_gateway_details = "Could not read saved Gateway details.";
inline constexpr std::string_view k_profiles_changed_event = "zentrova:gateway-profiles-changed";

// The keys of a message the command reads: "action", "id", "name" (each a
// string) and "connection" (any value).
struct ProfileMessage {
    std::string action;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<nlohmann::json> connection;
};
// Fails only with k_missing_profile_action: no object, or no string "action".
platform::Result<ProfileMessage> read_profile_message(const nlohmann::json& message);
// The connection's seven keys as a RemoteGatewayRequest, or
// k_invalid_gateway_connection. Its checks (URL policy, the SSH target
// rule) are the store's, when it saves.
platform::Result<remote_gateway::RemoteGatewayRequest> read_profile_connection(const nlohmann::json& connection);

// Whether the web view may manage saved Gateways: it shows the Gateways
// page, and it is the manager window's or a recovery page's. Any thread.
bool may_manage_saved_gateways(GatewayWindows& windows, const korvi::WebView& webview);

// With the registry lock held: the windows that show `gateway_id` lose
// their documents (a new document token, no granted token, a raised
// generation); their labels, in label order. A window only loading it has
// its load stopped but is not listed.
std::vector<std::string> invalidate_gateway_documents(GatewayWindowsState& state, std::string_view gateway_id);
// With the registry lock held: whether a select request for `gateway_id`
// is still under way or is what a window shows now.
bool gateway_in_current_selection(const GatewayWindowsState& state, std::string_view gateway_id);

// {"previousId"?, "id"?}.
nlohmann::json profiles_changed_detail(const std::optional<std::string>& previous_id,
                                       const std::optional<std::string>& id);
// Main thread. Tells every Gateways page but the caller's: the manager
// window first, then the recovery pages in label order.
void broadcast_gateway_profiles_changed(const korvi::AppHandle& app, std::string_view caller_label,
                                        const std::optional<std::string>& previous_id,
                                        const std::optional<std::string>& id);
// Dispatches the change in the web view's top document, while it still
// shows the Gateways page it showed when the script was written.
void notify_gateway_profiles_changed(GatewayWindows& windows, const korvi::WebView& webview,
                                     const nlohmann::json& detail);

// Main thread. A recovery page's "open": window `label` begins a document
// of `gateway_id`, planned on the page it shows now, as a select request.
platform::Result<WindowDocument> open_profile_in_window(const korvi::AppHandle& app, std::string_view label,
                                                        std::string_view gateway_id);

}  // namespace zentrova_desktop::gateway_windows
