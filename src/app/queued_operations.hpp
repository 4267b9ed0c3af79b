// The bodies of the queued desktop operations. Each runs on the operation
// worker with the operation's selection generation and answers a status or
// an error sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "runtime/cli_installer.hpp"

namespace zentrova_desktop::queued_operations {

using OperationAnswer = platform::Result<cli_service::GatewayServiceStatus>;

OperationAnswer run_select_gateway_operation(DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection);
// `first_run_setup`: run by the automatic first-run setup, which an install
// it makes passes on.
OperationAnswer run_refresh_operation(DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection,
                                      bool first_run_setup = false);

OperationAnswer run_connect_remote_operation(DesktopState& state, const korvi::AppHandle& app,
                                             remote_gateway::RemoteGatewayRequest request, std::uint64_t selection);
OperationAnswer run_navigation_operation(DesktopState& state, const korvi::AppHandle& app,
                                         gateway_operation::NavigateOperation operation, std::uint64_t selection);
OperationAnswer run_open_configured_gateway_operation(DesktopState& state, const korvi::AppHandle& app,
                                                      std::uint64_t selection);

// Whether the automatic first-run setup applies: an error text of the
// checks, or the decision.
using FirstRunDecision = std::variant<std::string, bool>;
FirstRunDecision decide_first_run_setup(const korvi::AppHandle& app);
OperationAnswer complete_first_run(DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection,
                                   cli_service::GatewayServiceStatus status, const FirstRunDecision& decision);

// The channel of the automatic install: dev for a development build without
// a usable packaged runtime, else stable.
cli_installer::InstallChannel first_run_install_channel(std::string_view app_version, bool has_packaged_runtime);

// The service and installation bodies; `first_run_setup` as for refresh.
OperationAnswer run_install_operation(DesktopState& state, const korvi::AppHandle& app,
                                      cli_installer::InstallChannel channel, std::uint64_t selection,
                                      bool first_run_setup = false);
OperationAnswer run_adopt_bundled_runtime_operation(DesktopState& state, const korvi::AppHandle& app,
                                                    gateway_operation::AdoptRuntimeOperation operation,
                                                    std::uint64_t selection);
OperationAnswer run_gateway_service_action(DesktopState& state, const korvi::AppHandle& app,
                                           cli_records::GatewayAction action);

// Reopens the SSH tunnel of `tunnel_generation` once, after its child ended.
OperationAnswer run_open_remote_operation(DesktopState& state, const korvi::AppHandle& app,
                                          std::uint64_t tunnel_generation, std::uint64_t selection);
// Shows the second loss of a tunnel as the remote status; waits for the main
// thread.
platform::Result<void> run_remote_tunnel_operation(const std::shared_ptr<DesktopState>& state,
                                                   const korvi::AppHandle& app, std::uint64_t tunnel_generation);

}  // namespace zentrova_desktop::queued_operations
