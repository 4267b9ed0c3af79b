// What the main window shows for the local Gateway, decided on the operation
// worker or the local-Gateway monitor and carried out on the main thread. A
// status reaches the user as an operation's answer, as the "mode" of the app
// page loaded into the main window, and as the tray's status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/gateway_target.hpp"
#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"
#include "runtime/cli_service.hpp"

namespace zentrova_desktop::main_window_status {

using cli_service::GatewayServiceStatus;

inline constexpr std::string_view k_operation_lock_unavailable = "Gateway operation lock is unavailable.";
inline constexpr std::string_view k_remote_detail = "Gateway authentication and readiness are shown in Zentrova.";

// A notice state: no setup error, no service program, all three flags false.
GatewayServiceStatus make_state_notice(std::string phase, std::string status, std::optional<std::string> detail);
GatewayServiceStatus remote_opening_status();
GatewayServiceStatus remote_dashboard_status();
GatewayServiceStatus remote_error_status(std::string detail);

// The page's form: phase, installed, running, reachable, status, detail
// (null when absent), and setupError only when there is one.
nlohmann::ordered_json service_status_json(const GatewayServiceStatus& status);

// The Gateway connection's target for a dashboard the CLI reported: shown
// under the dashboard's URL, reached through the connection URL when the CLI
// names one.
gateway_target::GatewayTarget local_gateway_target(const cli_service::GatewayTarget& target);

// The lookup error's text, or "Zentrova CLI not found".
std::string describe_cli_error(const std::optional<std::string>& error);

// Worker threads only: each hops to the main thread and waits.
platform::Result<GatewayServiceStatus> show_main_window_state(DesktopState& state, const korvi::AppHandle& app,
                                                              bool force_local, std::uint64_t selection);
platform::Result<GatewayServiceStatus> show_missing_cli_state(DesktopState& state, const korvi::AppHandle& app,
                                                              std::optional<std::string> cli_error, bool take_over,
                                                              std::optional<std::uint64_t> expected_generation);
void show_operation_error(DesktopState& state, const korvi::AppHandle& app);
// True when the page was loaded; false when quitting, when the expected
// epoch has passed, or (without take-over) while a connection view or the
// remote Gateway holds the window.
platform::Result<bool> show_app_page(DesktopState& state, const korvi::AppHandle& app, platform::url::Url url,
                                     bool take_over, std::optional<std::uint64_t> expected_generation,
                                     bool prepare_native_browser);
platform::Result<GatewayServiceStatus> show_remote_error(DesktopState& state, const korvi::AppHandle& app,
                                                         std::string error, std::uint64_t selection,
                                                         std::optional<std::uint64_t> tunnel_generation);
platform::Result<GatewayServiceStatus> open_local_dashboard(DesktopState& state, const korvi::AppHandle& app,
                                                            const cli_location::LocalCli& cli,
                                                            cli_service::LocalDashboard dashboard,
                                                            bool prepare_native_browser);

}  // namespace zentrova_desktop::main_window_status
