// The launch of the desktop node: the local CLI checked, its configuration
// file and sharing setting read, the per-Gateway state directory, the node's
// arguments and environment prepared, and the child started only for the
// Primary Gateway and request that are current. Each step gives its value or
// the status text the run loop publishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop_node/desktop_node.hpp"
#include "desktop_node/desktop_node_process.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/secret_string.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::desktop_node_launch {

inline constexpr std::string_view k_install_cli =
    "Install or update the local Zentrova CLI to prepare desktop sharing.";
inline constexpr std::string_view k_config_file_failed =
    "Could not resolve this computer's config file. Run zentrova config file --json and try again.";
inline constexpr std::string_view k_invalid_config_path = "The local CLI returned an invalid config path.";
inline constexpr std::string_view k_relative_config_path = "The local CLI did not report an absolute config path.";
inline constexpr std::string_view k_invalid_settings =
    "The local CLI returned invalid desktop settings. Update Zentrova and try again.";
inline constexpr std::string_view k_not_boolean = "Desktop sharing config must be true or false.";
inline constexpr std::string_view k_config_get_failed =
    "Could not resolve desktop sharing config. Run zentrova config get desktop.host.enabled --json to fix the "
    "reported config error.";
inline constexpr std::string_view k_unset_prefix = "Config path is valid but unset: desktop.host.enabled.";
inline constexpr std::string_view k_invalid_url = "Invalid Primary Gateway URL.";
inline constexpr std::string_view k_not_websocket =
    "The Primary Gateway must use a WebSocket URL without embedded credentials.";
inline constexpr std::string_view k_invalid_fingerprint =
    "The Primary Gateway's TLS fingerprint must be 64 hexadecimal characters.";

struct CheckedCli {
    cli_location::LocalCli cli;
    std::string config_path;
};

// What a setup step runs with, but for the CLI it resolves.
struct SetupSlot {
    desktop_node::SharedNodeState& state;
    std::uint64_t counter;
    std::optional<desktop_node_process::DesktopNodeProcess>& command_process;
    const desktop_node::DesktopNodeTiming& timing;
};

// Resolve the CLI, "--version", "config file --json".
platform::Result<CheckedCli> check_local_cli(const SetupSlot& slot);
// "config get desktop.host.enabled --json".
platform::Result<bool> read_desktop_sharing_config(const SetupSlot& slot, const cli_location::LocalCli& cli);

// The answer of "config file --json".
platform::Result<std::string> config_path_from(const desktop_node_process::SetupCommandOutput& output);
// The answer of "config get desktop.host.enabled --json".
platform::Result<bool> desktop_sharing_config(const desktop_node_process::SetupCommandOutput& output);

std::filesystem::path desktop_node_state_dir(const std::filesystem::path& context_dir, std::string_view config_path,
                                             std::string_view gateway_key);
std::string desktop_node_state_dir_error(const std::error_code& error);
// Host and fingerprint are checked here, so that no outside text can turn
// into an option of the node's command line.
platform::Result<std::vector<std::string>> desktop_node_arguments(const gateway_target::GatewayTarget& target);
std::string cli_error_message(const cli_location::CliError& error);

struct PreparedNode {
    platform::process::Command command;
    std::vector<platform::SecretString> redactions;
};

// State directory, arguments, command, environment and redactions.
platform::Result<PreparedNode> prepare_desktop_node(const std::filesystem::path& context_dir, const CheckedCli& checked,
                                                    const gateway_target::GatewayTarget& target);

// Spawns under the Gateway configuration lock and then the node state lock:
// nothing (and no error) when the request was overtaken meanwhile.
platform::Result<std::optional<desktop_node_process::DesktopNodeProcess>> start_desktop_node_child(
    gateway_ws::GatewayClient& client, std::uint64_t generation, platform::process::Command command,
    desktop_node::SharedNodeState& state, std::uint64_t counter);

}  // namespace zentrova_desktop::desktop_node_launch
