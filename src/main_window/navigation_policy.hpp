// Where a page that something asks for is shown when no queued operation
// asks for it: new windows that pages in the main window request, the
// activation requests of desktop panels, and the test that tells an SSH
// tunnel start that the main window has moved on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::navigation_policy {

inline constexpr std::string_view k_route_unavailable = "Gateway route unavailable";
inline constexpr std::string_view k_route_changed = "Desktop Gateway changed; refresh before trying again.";
inline constexpr std::string_view k_window_gone = "This window is no longer available.";
inline constexpr std::string_view k_no_gateway = "Select a Gateway in the desktop app first.";
inline constexpr std::string_view k_cannot_retain = "Could not retain the connection view. Try again.";
inline constexpr std::string_view k_external_failed = "Could not open the external sign-in page.";

// What a desktop panel asked for through the desktop bridge; the answer
// (nothing, or an error sentence) goes back through `reply`.
struct ActivationRequest {
    std::uint64_t route_id = 0;
    std::string action;
    std::string session_key;
    std::string agent_id;
    platform::async::OneShotSender<platform::Result<void>> reply;
};

// The main web view's new-window handler. Web addresses with a host and no
// credentials go to the system's URL handler; nothing ever opens inside the
// application, so the answer is always the refusal.
std::optional<korvi::NewWindowTarget> open_external_sign_in(const korvi::AppHandle& app, korvi::WebView& webview,
                                                            const korvi::NavigationRequest& request);

// Main thread: "quit", "session" or one of the bridge's own actions.
void run_activate_request(const korvi::AppHandle& app, ActivationRequest request);

// Main thread: opens the chat session and raises the main window.
platform::Result<void> activate_session_route(DesktopState& state, const korvi::AppHandle& app, std::uint64_t route_id,
                                              std::string_view session_key, std::string_view agent_id);

// Main thread, with the navigation lock held by the caller throughout. Shows
// the session in the main window or in the Primary Gateway's own window;
// answers the epoch whose connection view it released, if any.
platform::Result<std::optional<std::uint64_t>> open_chat_session(DesktopState& state,
                                                                 gateway_ws::GatewayClient& client,
                                                                 std::uint64_t route_id,
                                                                 desktop_state::NavigationState& navigation,
                                                                 std::string_view session_key,
                                                                 std::string_view agent_id,
                                                                 const korvi::AppHandle& app);

}  // namespace zentrova_desktop::navigation_policy
