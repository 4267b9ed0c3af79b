// The one shared record through which the desktop sees its connection to the
// Primary Gateway: target, published state and notice, generation, the
// command channel into the connect loop, the agents cache and the device
// identity slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/connection_hooks.hpp"
#include "connection/connection_state.hpp"
#include "connection/device_proof.hpp"
#include "connection/gateway_identity.hpp"
#include "connection/gateway_method_request.hpp"
#include "connection/gateway_target.hpp"
#include "gateway_client/results.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notify.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::gateway_ws {

using connection_state::GatewayConnectionState;
using connection_state::GatewayFailure;
using gateway_target::GatewayTarget;
// What the connection layer answers where the failure must stay the whole
// failure record (it may end the connection and carries the Gateway's
// details), rather than a platform::Error's sentence.
template <class T>
using GatewayOutcome = std::expected<T, GatewayFailure>;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;

// The connection's timings; tests shorten them.
struct ConnectionSettings {
    Duration backoff_unit = std::chrono::seconds(1);
    Duration backoff_cap = std::chrono::seconds(30);
    Duration idle_interval = std::chrono::seconds(1);
    Duration tick_check = std::chrono::seconds(1);
    // Replaces the hello's tick time-out when set.
    std::optional<Duration> tick_timeout;
    Duration reply_timeout = std::chrono::seconds(35);
    Duration request_timeout = std::chrono::seconds(15);
    Duration agents_cache_age = std::chrono::seconds(60);
    Duration connect_timeout = std::chrono::seconds(10);
    Duration challenge_timeout = std::chrono::seconds(5);
    Duration session_request_timeout = std::chrono::seconds(15);
    Duration write_timeout = std::chrono::seconds(15);
    // Told each back-off delay the loop chooses; for tests and benchmarks.
    std::function<void(Duration)> on_backoff;
};

// Hands one method's outcome to its caller; answers the failure that ends
// the connection, if any.
class GatewayReply {
public:
    virtual ~GatewayReply() = default;
    virtual std::optional<GatewayFailure> complete(GatewayOutcome<nlohmann::json> outcome) = 0;
};

struct GatewayCommand {
    struct Wake {
        // Set by a new target's wake: the generation it was posted for. A
        // connection of that generation already began after the change, and
        // is not ended by it.
        std::optional<std::uint64_t> for_generation;
    };
    struct Request {
        gateway_method_request::GatewayMethodRequest request;
        std::optional<Duration> timeout;
        std::unique_ptr<GatewayReply> reply;
    };
    std::variant<Wake, Request> item;
};

using CommandChannel = platform::async::Channel<GatewayCommand>;

struct AgentsCache {
    gateway::AgentsListResult agents;
    Clock::time_point fetched_at;
    std::uint64_t generation = 0;
};

struct GatewayConfig {
    std::optional<device_proof::NativeControlGrant> native_control_grant;
    std::optional<GatewayTarget> target;
    std::optional<std::string> canvas_surface_url;
    std::optional<std::string> accent;
};

struct SleepRoute {
    std::optional<std::string> url;
    Clock::time_point deadline;
    std::uint64_t request_generation = 0;
    std::uint64_t attempt_generation = 0;
};

inline constexpr std::size_t k_command_capacity = 16;
inline constexpr std::string_view k_unreachable = "Gateway unreachable — retrying";
inline constexpr std::string_view k_config_unavailable = "Gateway configuration is unavailable.";
inline constexpr std::string_view k_generation_moved = "Gateway changed during the Quick Chat request.";
inline constexpr std::string_view k_agents_unavailable = "Gateway agent cache is unavailable.";
inline constexpr std::string_view k_identity_unavailable = "Gateway device identity is unavailable.";

class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
public:
    explicit GatewayClient(ConnectionSettings settings = {}) : settings(settings) {}

    const ConnectionSettings settings;

    platform::async::Notify state_changed;
    // Poked after every command put on the channel, so that a live attempt
    // waiting on several things notices it without racing the receive.
    platform::async::Notify commands_posted;
    platform::Guarded<std::optional<std::string>> notice{"gateway connection notice mutex poisoned"};
    platform::Guarded<GatewayConfig> config{"gateway config mutex poisoned"};
    platform::Guarded<std::shared_ptr<CommandChannel>> commands{"gateway command mutex poisoned"};
    platform::Guarded<std::monostate> route_publication{"gateway route publication mutex poisoned"};
    std::atomic<std::uint64_t> generation{0};
    platform::Guarded<std::optional<AgentsCache>> agents_cache{"gateway agents cache mutex poisoned"};
    platform::Guarded<std::optional<gateway_identity::DeviceIdentityState>> identity{"gateway identity mutex poisoned"};
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> sleep_hold{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> started{false};
    // Set once at quit: no attempt starts any more and the loop ends.
    std::atomic<bool> closing{false};
    std::atomic<bool> desktop_demand{false};

    GatewayConnectionState current_state() const noexcept {
        return connection_state::state_from_index(state.load());
    }
};

struct GatewayStateSnapshot {
    GatewayConnectionState state = GatewayConnectionState::Down;
    std::uint64_t generation = 0;
    std::optional<std::string> notice;
    std::optional<std::string> canvas_surface_url;
    std::optional<std::string> accent;
    // The event payload: members in the order above, absent ones left out.
    std::string to_json() const;
};

std::shared_ptr<GatewayClient> new_gateway_client(ConnectionSettings settings = {});

void wake_gateway_connection(GatewayClient& client, std::optional<std::uint64_t> for_generation = std::nullopt);
// Puts a command on the channel without waiting and pokes the attempt.
platform::Result<void> post_command(GatewayClient& client, GatewayCommand command);
bool gateway_connection_wanted(GatewayClient& client, const connection_hooks::ConnectionApp& app);

void set_gateway_target(const std::shared_ptr<GatewayClient>& client, const connection_hooks::ConnectionApp& app,
                        std::optional<GatewayTarget> target);
void publish_gateway_state(const std::shared_ptr<GatewayClient>& client, const connection_hooks::ConnectionApp& app,
                           GatewayConnectionState state, std::optional<std::string> notice, std::uint64_t generation);
GatewayStateSnapshot gateway_state_snapshot(GatewayClient& client);
std::pair<std::uint64_t, bool> gateway_route_snapshot(GatewayClient& client);
std::optional<std::pair<std::string, std::uint64_t>> local_gateway_route(GatewayClient& client);
std::pair<std::optional<std::string>, std::uint64_t> canvas_surface_snapshot(GatewayClient& client);

platform::Result<void> cache_gateway_agents(GatewayClient& client, std::uint64_t generation,
                                            gateway::AgentsListResult agents);
void set_canvas_surface_url(GatewayClient& client, std::uint64_t generation, std::optional<std::string> url);
bool set_gateway_accent(GatewayClient& client, std::uint64_t generation, std::optional<std::string> accent);
platform::Result<void> store_native_control_grant(GatewayClient& client, std::uint64_t generation,
                                                  const device_proof::ConnectAuth& auth,
                                                  const std::optional<std::string>& method,
                                                  const std::optional<std::vector<std::string>>& scopes,
                                                  const std::optional<std::string>& issued_device_token);
// Runs `dispatch` under the configuration lock when the route still holds.
platform::Result<void> guard_sleep_route_dispatch(GatewayClient& client, const SleepRoute& route,
                                                  const std::function<void()>& dispatch);

struct LoadedIdentity {
    gateway_identity::GatewayDeviceIdentity identity;
    device_proof::ConnectAuth auth;
};
GatewayOutcome<LoadedIdentity> load_device_identity(GatewayClient& client, const connection_hooks::ConnectionApp& app,
                                                    const GatewayTarget& target);
platform::Result<void> clear_stored_device_token(GatewayClient& client, std::string_view gateway_key);
platform::Result<void> store_issued_device_token(GatewayClient& client, std::string_view gateway_key,
                                                 std::string_view token);

void reject_queued_command(GatewayCommand command);
bool is_local_gateway_url(std::string_view url);
std::optional<std::string> accent_from_config(const nlohmann::json& config);

}  // namespace zentrova_desktop::gateway_ws
