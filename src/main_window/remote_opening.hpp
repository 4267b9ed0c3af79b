// Pointing the main window at a remote Gateway, directly or through an SSH
// tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "platform/error.hpp"
#include "profiles/remote_gateway.hpp"
#include "runtime/cli_service.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::gateway_windows {
class GatewayWindows;
}

namespace zentrova_desktop::remote_opening {

// Operation worker only: checks the request, decides the Gateway's address
// (directly or through an SSH tunnel), and replaces the main window's
// document on the main thread while `selection` is current.
platform::Result<cli_service::GatewayServiceStatus> navigate_main_window(
    DesktopState& state, const korvi::AppHandle& app, remote_gateway::RemoteGatewayRequest request, bool persist,
    std::uint64_t selection, std::optional<gateway_operation::GatewayWindowRecord> window);

// The script that lets the dashboard authenticate through the desktop: with
// `native` the native control authentication script, else the own form that
// defines the Gateway's connection settings for pages within its base. A
// direct request with a pinned certificate is refused.
platform::Result<std::string> gateway_control_init_script(const platform::url::Url& http_url,
                                                          const platform::url::Url& gateway_url,
                                                          const remote_gateway::RemoteGatewayRequest& request,
                                                          bool native);

// The test an SSH tunnel start calls at its checkpoints: true once quitting
// began, the captured window's saved Gateway changed, the main window entered
// another epoch, or the captured selection was superseded by navigation.
ssh_tunnel::SupersededCheck tunnel_supersession_test(std::shared_ptr<DesktopState> state, korvi::AppHandle app,
                                                     std::optional<gateway_operation::GatewayWindowRecord> window,
                                                     std::uint64_t expected_generation, std::uint64_t selection);

}  // namespace zentrova_desktop::remote_opening
