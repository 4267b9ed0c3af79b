// Pointing the main window at a remote Gateway.
#pragma once

#include <cstdint>
#include <optional>

#include "cli_service.hpp"
#include "desktop_state.hpp"
#include "gateway_operation.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "remote_gateway.hpp"

namespace zentrova_desktop {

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

}  // namespace zentrova_desktop
