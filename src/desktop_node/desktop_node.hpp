// Desktop sharing: the supervisor of the desktop node, the CLI child that
// offers this computer's desktop to the Primary Gateway. One thread,
// "desktop-node", does all the work; the rest of the program only changes
// the shared state under one lock, raises the request counter and wakes it,
// and never waits for it (the quit sequence's join excepted).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection/gateway_target.hpp"
#include "core/app_runtime.hpp"
#include "desktop_node/desktop_routes.hpp"
#include "korvi/app.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}
namespace zentrova_desktop::saved_gateways {
class SavedGatewayStore;
}

namespace zentrova_desktop::desktop_node {

using gateway_target::GatewayTarget;

enum class Phase { starting, running, error, off };
// "starting", "running", "error" or "off".
std::string_view phase_word(Phase phase) noexcept;

inline constexpr std::string_view k_reading_settings = "Reading this computer's desktop sharing settings.";
inline constexpr std::string_view k_preparing = "Preparing desktop sharing.";
inline constexpr std::string_view k_stopping_sharing = "Stopping desktop sharing.";
inline constexpr std::string_view k_sharing_unavailable = "Desktop sharing is unavailable.";
inline constexpr std::string_view k_quitting = "Zentrova is quitting.";
inline constexpr std::string_view k_stopped_unexpectedly =
    "Desktop sharing stopped unexpectedly. Restart Zentrova-Korvi.";
inline constexpr std::string_view k_off_unsaved =
    "Desktop sharing is off for this run, but its preference could not be saved and may turn on after restart. ";

struct DesktopNodeState {
    std::optional<std::string> preference_notice;
    std::uint64_t gateway_generation = 0;
    std::optional<GatewayTarget> gateway;
    std::uint64_t requests = 0;
    bool stopping = false;
    bool sharing_off_requested = false;
    std::optional<std::string> status{std::string(k_reading_settings)};
    Phase phase = Phase::starting;
    std::optional<bool> enabled;
    std::uint64_t revision = 0;
};

using SharedNodeState = platform::Guarded<DesktopNodeState>;

// A status update of the run loop, computed for one value of the request
// counter.
struct DesktopNodeStatus {
    std::optional<std::string> status;
    Phase phase = Phase::starting;
    std::optional<bool> enabled;
};

struct DesktopNodeSnapshot {
    std::uint64_t revision = 0;
    std::optional<std::string> status;
    Phase phase = Phase::starting;
    std::optional<bool> enabled;
};

// Wakes carry no data: the thread reads what to do from the state. At most
// one wake is pending; senders never block. The channel closes when the
// thread that receives on it ends.
class WakeChannel {
public:
    enum class Sent { delivered, closed };
    // A channel that nobody receives on (a node never started) is closed.
    explicit WakeChannel(bool open = true) : m_slot("desktop node wake", Slot{false, !open}) {}

    // A pending wake already counts as delivered.
    Sent send();
    // Until a wake arrives or `timeout` has passed; true when woken.
    bool wait(std::chrono::milliseconds timeout);
    void close();

private:
    struct Slot {
        bool pending = false;
        bool closed = false;
    };
    platform::Guarded<Slot> m_slot;
    std::condition_variable m_changed;
};

// The waits of desktop sharing; tests shorten them.
struct DesktopNodeTiming {
    std::chrono::milliseconds poll{25};
    std::chrono::milliseconds kill_after{std::chrono::seconds(30)};
    std::chrono::milliseconds give_up_after{std::chrono::seconds(40)};
    std::chrono::milliseconds setup_limit{std::chrono::seconds(120)};
    std::chrono::milliseconds pass_wait{250};
    std::chrono::milliseconds retry_wait{std::chrono::seconds(1)};
};

// What the node needs of the application.
struct DesktopNodeHost {
    // The app's configuration directory joined with "desktop-node".
    std::filesystem::path context_dir;
    // The managed Gateway connection (its absence is a broken invariant).
    std::function<std::shared_ptr<gateway_ws::GatewayClient>()> gateway_client;
    // Pushes the device settings report; called after every accepted status
    // change, with no lock held.
    std::function<void()> push_report;
    DesktopNodeTiming timing;
};

class DesktopNode {
public:
    // A node without a thread or a store: every change is refused with
    // "Desktop sharing is unavailable.".
    DesktopNode() = default;

    std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>(false);
    std::shared_ptr<SharedNodeState> state = std::make_shared<SharedNodeState>("desktop node state");
    std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    platform::Guarded<std::optional<platform::NamedThread<void>>> worker{"desktop node worker"};
};

// The application's node: the context directory from the shell's path
// resolver, the managed Gateway connection, the report pushed to window
// "main". Registers the node with the Gateway connection and seeds it with
// the current Primary Gateway, so that one selected before is not lost.
platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(
    const korvi::AppHandle& app, std::shared_ptr<saved_gateways::SavedGatewayStore> store);
// Starts the "desktop-node" thread for `host`.
platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(
    DesktopNodeHost host, std::shared_ptr<saved_gateways::SavedGatewayStore> store);

// Blocking (the preference is stored): a blocking-pool thread.
platform::Result<void> set_desktop_sharing(DesktopNode& node, bool enabled);
void stop_desktop_node(DesktopNode& node);
// Called with the Gateway configuration lock held.
void set_desktop_node_gateway(DesktopNode& node, std::uint64_t generation, std::optional<GatewayTarget> target);
// Stops the node and waits for its thread.
void shutdown_desktop_node(DesktopNode& node);
DesktopNodeSnapshot desktop_node_snapshot(DesktopNode& node);

// The loop's publication: applied only while `requests` still equals
// `counter`; then the report is pushed.
void set_desktop_node_status(const std::function<void()>& push_report, SharedNodeState& state, std::uint64_t counter,
                             DesktopNodeStatus update);
void mark_desktop_sharing_preparing(DesktopNodeStatus& current, const std::function<void()>& push_report,
                                    SharedNodeState& state, std::uint64_t counter, bool enabled);
bool desktop_node_superseded(SharedNodeState& state, std::uint64_t counter);

}  // namespace zentrova_desktop::desktop_node

namespace zentrova_desktop::desktop_node {

void start_desktop_bridge(const korvi::AppHandle& app);

// The bridged dashboard's device-settings request (native_device_settings):
// its answer, or the wait for it that the dispatcher awaits.
app_runtime::CommandAnswer<nlohmann::ordered_json> native_device_settings_request(const korvi::AppHandle& app,
                                                                                  const korvi::WebView& caller,
                                                                                  const nlohmann::json& message,
                                                                                  std::string_view token);

}  // namespace zentrova_desktop::desktop_node

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::desktop_node {

// The bridge's own actions ("dashboard", "quickchat", "updates") after the
// same route check.
platform::Result<void> activate_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view action, const korvi::AppHandle& app);

}  // namespace zentrova_desktop::desktop_node
