/*
 * Lets the rest of the program steer the desktop sharing thread through one guarded state record
 * and a wake channel. A caller changes the state under its lock, raises the request counter,
 * releases the lock and sends a wake; the thread then reads the state afresh on its next pass.
 * What the thread publishes carries the counter it worked for and is dropped once a newer request
 * has been counted. Starting a node creates the thread and seeds it with the current Gateway
 * target; shutting it down marks the state as stopping, wakes the thread and joins it.
 */
#include "desktop_node/desktop_node.hpp"

#include <utility>

#include "connection/connection_hooks.hpp"
#include "connection/gateway_ws.hpp"
#include "desktop_node/desktop_node_loop.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "platform/log.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::desktop_node {

namespace {

// What the Gateway connection tells the node, without keeping it alive.
class NodeGatewayHook final : public connection_hooks::DesktopNodeHook {
public:
    explicit NodeGatewayHook(std::weak_ptr<DesktopNode> node) : m_node(std::move(node)) {}

    // The locked pointer keeps the node alive for the length of the call; once the node is
    // destroyed, a new target is silently dropped.
    void set_gateway(std::uint64_t generation, const std::optional<GatewayTarget>& target) override {
        if (auto node = m_node.lock()) set_desktop_node_gateway(*node, generation, target);
    }

private:
    std::weak_ptr<DesktopNode> m_node;
};

void send_wake(DesktopNode& node) {
    // A closed channel means the thread has ended; only set_desktop_sharing
    // reports that.
    (void)node.wake->send();
}

}  // namespace

std::string_view phase_word(Phase phase) noexcept {
    switch (phase) {
        case Phase::starting: return "starting";
        case Phase::running: return "running";
        case Phase::error: return "error";
        case Phase::off: return "off";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler that
    // checks enum switches can point out a newly added phase.
    return "error";
}

// The flag outlives the notification, so a wake sent while the thread is busy is found by its next
// wait. Two sends before one wait merge into a single wake.
WakeChannel::Sent WakeChannel::send() {
    {
        auto slot = m_slot.lock();
        if (slot->closed) return Sent::closed;
        slot->pending = true;
    }
    m_changed.notify_one();
    return Sent::delivered;
}

// Returns at once if a wake is already pending. After two sends, the first wait gives true
// immediately and the next one runs for its full timeout unless another send arrives.
bool WakeChannel::wait(std::chrono::milliseconds timeout) {
    auto slot = m_slot.lock();
    const bool woken = slot.wait_for(m_changed, timeout, [](const Slot& s) { return s.pending; });
    // The lock is held again by now, so no send can fall between the test of the flag and its
    // clearing.
    slot->pending = false;
    return woken;
}

// Nothing in the class reopens the channel: later sends give closed and leave the pending flag as
// it was.
void WakeChannel::close() {
    auto slot = m_slot.lock();
    slot->closed = true;
}

platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(
    DesktopNodeHost host, std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    auto node = std::make_shared<DesktopNode>();
    node->store = store;
    // Replaced before the thread takes its copy: the channel a node is constructed with is closed
    // and would refuse every send.
    node->wake = std::make_shared<WakeChannel>();
    // The thread gets the store, the state and the channel but not the node, so it does not keep
    // the node alive and its data stays valid if the node goes first.
    auto thread = platform::spawn_thread(
        {"desktop-node"}, [host = std::move(host), store, state = node->state, wake = node->wake]() mutable {
            desktop_node_loop::run_desktop_node(std::move(host), std::move(store), std::move(state), std::move(wake));
        });
    if (!thread) return platform::fail("Could not start desktop sharing: " + thread.error().message);
    *node->worker.lock() = std::move(*thread);
    return node;
}

platform::Result<std::shared_ptr<DesktopNode>> start_desktop_node(
    const korvi::AppHandle& app, std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    auto config_dir = app.paths().app_config_dir();
    if (!config_dir) return std::unexpected(config_dir.error());
    DesktopNodeHost host;
    host.context_dir = *config_dir / "desktop-node";
    // Both callbacks hold the application weakly, so the thread that owns them does not extend its
    // life. Once it is gone, gateway_client gives null and push_report does nothing.
    const auto weak = app.weak();
    host.gateway_client = [weak]() -> std::shared_ptr<gateway_ws::GatewayClient> {
        auto live = weak.lock();
        return live ? live->state<gateway_ws::GatewayClient>() : nullptr;
    };
    host.push_report = [weak] {
        if (auto live = weak.lock()) native_device_settings::push_native_device_settings(*live);
    };
    if (auto timing = app.try_state<DesktopNodeTiming>()) host.timing = *timing;
    auto node = start_desktop_node(std::move(host), std::move(store));
    if (!node) return node;

    // Registered first, then seeded under the configuration lock: a target
    // applied from now on reaches the node through the hook, and one applied
    // before is read here.
    app.manage(std::shared_ptr<connection_hooks::DesktopNodeHook>(std::make_shared<NodeGatewayHook>(*node)));
    if (auto client = app.try_state<gateway_ws::GatewayClient>()) {
        // Generation and target are read under one hold of the lock, so they belong together. The
        // node's state lock is then taken inside it, the same order as in
        // start_desktop_node_child.
        auto config = client->config.lock();
        set_desktop_node_gateway(**node, client->generation.load(), config->target);
    }
    return node;
}

// The result says whether the request reached the thread, not whether the preference was saved: a
// failed save goes into preference_notice, which the loop shows when sharing ends up off.
platform::Result<void> set_desktop_sharing(DesktopNode& node, bool enabled) {
    {
        auto state = node.state->lock_or(k_sharing_unavailable);
        if (!state) return std::unexpected(state.error());
        if ((*state)->stopping) return platform::fail(std::string(k_quitting));
    }
    if (!node.store) return platform::fail(std::string(k_sharing_unavailable));
    // Stored with the state lock released, because the write can block while the thread and other
    // callers need the state.
    auto stored = node.store->set_desktop_sharing_enabled(enabled);
    {
        auto locked = node.state->lock_or(k_sharing_unavailable);
        if (!locked) return std::unexpected(locked.error());
        auto& state = **locked;
        if (enabled) {
            if (stored) {
                state.sharing_off_requested = false;
                state.enabled = true;
                state.preference_notice.reset();
            } else {
                // The switch stays where it was. After an unsaved switch-off, for example,
                // sharing_off_requested is still true, so the thread keeps sharing off and shows
                // this notice.
                state.preference_notice = stored.error().message;
            }
        } else {
            // Set whether or not the save worked. The loop tests this flag before it reads the
            // store, so an old stored "on" cannot bring sharing back in this run.
            state.sharing_off_requested = true;
            state.enabled = false;
            if (stored) {
                state.preference_notice.reset();
            } else {
                state.preference_notice = std::string(k_off_unsaved) + stored.error().message;
            }
        }
        state.phase = Phase::starting;
        state.status = std::string(enabled ? k_preparing : k_stopping_sharing);
        // The revision tells snapshot readers that the status has changed; the request counter
        // makes the thread act and discards what it still publishes for older requests.
        ++state.revision;
        ++state.requests;
    }
    if (node.wake->send() == WakeChannel::Sent::closed) return platform::fail(std::string(k_stopped_unexpectedly));
    return {};
}

// Once stopping is set, set_desktop_sharing refuses changes and set_desktop_node_gateway ignores
// them. The raised counter also outdates work in progress.
void stop_desktop_node(DesktopNode& node) {
    {
        auto state = node.state->lock();
        state->stopping = true;
        ++state->requests;
    }
    send_wake(node);
}

// An empty target is a request like any other: the loop stops the running child and starts none.
// An unchanged target raises the counter too, so it restarts the child.
void set_desktop_node_gateway(DesktopNode& node, std::uint64_t generation, std::optional<GatewayTarget> target) {
    {
        auto state = node.state->lock();
        if (state->stopping) return;
        state->gateway_generation = generation;
        state->gateway = std::move(target);
        ++state->requests;
    }
    send_wake(node);
}

void shutdown_desktop_node(DesktopNode& node) {
    stop_desktop_node(node);
    auto worker = node.worker.lock();
    if (!*worker) return;
    // The slot is emptied before the join and its lock held until the return, so a second caller
    // waits for the join and then finds no thread.
    auto thread = std::move(**worker);
    worker->reset();
    if (auto joined = thread.join(); !joined) platform::log::line("Desktop sharing shutdown failed.");
}

DesktopNodeSnapshot desktop_node_snapshot(DesktopNode& node) {
    auto state = node.state->lock();
    return DesktopNodeSnapshot{state->revision, state->status, state->phase, state->enabled};
}

// If the loop works for counter 7 and a switch-off raises it to 8, the update for 7 changes
// nothing, leaves the revision alone and pushes no report.
void set_desktop_node_status(const std::function<void()>& push_report, SharedNodeState& state, std::uint64_t counter,
                             DesktopNodeStatus update) {
    {
        auto locked = state.lock();
        if (locked->requests != counter) return;
        locked->status = std::move(update.status);
        locked->phase = update.phase;
        locked->enabled = update.enabled;
        ++locked->revision;
    }
    if (push_report) push_report();
}

// Writes into the caller's record as well as the shared state, so that an error published later in
// the same request carries the right switch position.
void mark_desktop_sharing_preparing(DesktopNodeStatus& current, const std::function<void()>& push_report,
                                    SharedNodeState& state, std::uint64_t counter, bool enabled) {
    current.status = std::string(k_preparing);
    current.enabled = enabled;
    set_desktop_node_status(push_report, state, counter, current);
}

bool desktop_node_superseded(SharedNodeState& state, std::uint64_t counter) {
    auto locked = state.lock();
    return locked->stopping || locked->requests != counter;
}

}  // namespace zentrova_desktop::desktop_node
