// What the Gateway connection needs of the rest of the desktop, as narrow
// interfaces: the shell (emit an event without waiting, post to the main
// thread, look up a window, resolve the configuration directory), the Gateway
// windows and the desktop node, which all lie above the connection. Also
// Quick Chat's side of the connection: relaying its events and announcing a
// prepared send.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection/gateway_target.hpp"
#include "gateway_client/frames.hpp"
#include "gateway_client/results.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::connection_hooks {

// Every member must return without waiting: the connection calls some of
// them with its configuration lock held.
class ConnectionShell {
public:
    virtual ~ConnectionShell() = default;
    // Queues `event` with the JSON text `payload` for the window's page.
    virtual platform::Result<void> emit(std::string_view window, std::string_view event, std::string payload) = 0;
    virtual platform::Result<void> post_to_main(std::function<void()> task) = 0;
    // Shown or hidden.
    virtual bool window_exists(std::string_view label) = 0;
    // The per-user configuration directory joined with the application id.
    virtual platform::Result<std::filesystem::path> app_config_dir() = 0;
};

// What the connection asks of the Gateway windows, which lie above it.
class GatewayWindowsHook {
public:
    virtual ~GatewayWindowsHook() = default;
    // On the main thread: bring the open Gateway windows in line with the
    // connection of `generation`.
    virtual void refresh_for_connection(const std::shared_ptr<gateway_ws::GatewayClient>& client,
                                        std::uint64_t generation) = 0;
};

// What the connection tells the desktop node, which lies above it.
class DesktopNodeHook {
public:
    virtual ~DesktopNodeHook() = default;
    // Called with the client's configuration lock held: must not call back
    // into the client.
    virtual void set_gateway(std::uint64_t generation, const std::optional<gateway_target::GatewayTarget>& target) = 0;
};

// The application as the connection reaches it. `windows` and
// `desktop_node` are empty while those subsystems are not managed.
struct ConnectionApp {
    std::shared_ptr<ConnectionShell> shell;
    std::shared_ptr<GatewayWindowsHook> windows;
    std::shared_ptr<DesktopNodeHook> desktop_node;
};

inline constexpr std::string_view k_quickchat_window = "quickchat";

void emit_quickchat_chat_event(const ConnectionApp& app, const gateway::Event& event, std::uint64_t generation,
                               std::atomic<bool>& accent_refresh);

platform::Result<void> emit_quickchat_send_prepared(gateway_ws::GatewayClient& client,
                                                    std::uint64_t request_generation, const ConnectionApp& app,
                                                    const gateway::ChatSendParams& params,
                                                    std::uint64_t attempt_generation);

platform::Result<gateway::AgentsListResult> keep_if_same_gateway_generation(gateway_ws::GatewayClient& client,
                                                                            std::uint64_t generation,
                                                                            gateway::AgentsListResult agents);

platform::Result<void> check_quickchat_gateway_generation(gateway_ws::GatewayClient& client,
                                                          std::uint64_t generation);

}  // namespace zentrova_desktop::connection_hooks
