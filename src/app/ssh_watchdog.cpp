// The SSH tunnel watchdog and what it sets off: a tunnel that a remote
// opening installed is reopened once through the operation queue; when the
// reopened tunnel ends as well, the loss is shown as the remote status.
#include <chrono>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/thread.hpp"

#include "app/queued_operations.hpp"
#include "app/ssh_watchdog.hpp"
#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "main_window/main_window_status.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "tray/tray_menu.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::ssh_watchdog {

namespace {

namespace gq = gateway_operation_queue;

constexpr auto k_watch_period = std::chrono::milliseconds(200);

}  // namespace

void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle app) {
    while (!state->quitting.load()) {
        // Most of the program's life has no tunnel: sleep until one is
        // installed rather than wake five times a second for nothing. The
        // quit sequence closes the tunnel state, which ends the wait.
        if (!state->ssh_tunnel.wait_for_tunnel_child() || state->quitting.load()) return;
        if (auto ended = state->ssh_tunnel.reap_exited_ssh_tunnel()) {
            const std::uint64_t generation = ended->tunnel.generation;
            if (ended->reopen_on_exit) {
                if (auto queue = app.try_state<gq::GatewayOperationQueue>()) {
                    (void)gq::enqueue_gateway_operation(*queue, gateway_operation::ReopenSshOperation{generation});
                }
            } else {
                (void)queued_operations::run_remote_tunnel_operation(state, app, generation);
            }
        }
        std::this_thread::sleep_for(k_watch_period);
    }
}

void start_ssh_watchdog(std::shared_ptr<DesktopState> state, korvi::AppHandle app) {
    auto thread = platform::spawn_thread({.name = std::string(k_thread_name)},
                                         [state = std::move(state), app = std::move(app)]() mutable {
                                             watch_ssh_tunnel(std::move(state), std::move(app));
                                         });
    if (!thread) platform::fatal("failed to spawn thread");
    thread->detach();
}

}  // namespace zentrova_desktop::ssh_watchdog

// The two tunnel bodies that queued_operations.hpp declares for the
// operation host and the watchdog.
namespace zentrova_desktop::queued_operations {

namespace {

namespace gq = gateway_operation_queue;
using cli_service::GatewayServiceStatus;

GatewayServiceStatus ssh_loss_status() {
    return main_window_status::remote_error_status(
        "The SSH connection closed again. Open Connection Settings to retry or edit it.");
}

// Main thread: adopts the reopened tunnel while the operation is still the
// current selection, then lets the Gateway connection retry at once.
platform::Result<GatewayServiceStatus> reopen_tunnel_step(DesktopState& state, const korvi::AppHandle& app,
                                                          desktop_state::PendingSshSlot& slot,
                                                          const ssh_tunnel_state::SshTunnelSnapshot& tunnel,
                                                          const platform::url::Url& url, std::uint64_t selection) {
    auto queue = app.state<gq::GatewayOperationQueue>();
    auto committed = gq::with_current_selection(*queue, selection, [&] {
        auto child = slot.child.lock();
        return state.ssh_tunnel.commit_ssh_tunnel(*child, tunnel.request, url, true, tunnel.generation, false);
    });
    if (!committed) return main_window_status::remote_opening_status();
    if (!*committed) return std::unexpected(committed->error());

    gateway_ws::wake_gateway_connection(*app.state<gateway_ws::GatewayClient>());
    GatewayServiceStatus status = main_window_status::remote_opening_status();
    status.status = "Remote Gateway";
    state.navigation.lock()->last_remote_status = status;
    tray_menu::refresh_tray_status(state, status);
    return status;
}

}  // namespace

platform::Result<void> run_remote_tunnel_operation(const std::shared_ptr<DesktopState>& state,
                                                   const korvi::AppHandle& app, std::uint64_t tunnel_generation) {
    return main_thread_dispatch::run_on_main_thread_and_wait(
        app, [state, tunnel_generation]() -> platform::Result<void> {
            GatewayServiceStatus status = ssh_loss_status();
            {
                auto navigation = state->navigation.lock();
                if (state->quitting.load() || !state->ssh_tunnel.tunnel_generation_is_current(tunnel_generation)) {
                    return {};
                }
                navigation->last_remote_status = status;
            }
            tray_menu::refresh_tray_status(*state, status);
            return {};
        });
}

OperationAnswer run_open_remote_operation(DesktopState& state, const korvi::AppHandle& app,
                                          std::uint64_t tunnel_generation, std::uint64_t selection) {
    auto held = state.gateway_operation_lock.lock();
    auto queue = app.state<gq::GatewayOperationQueue>();
    auto tunnel = state.ssh_tunnel.ssh_tunnel_snapshot(tunnel_generation);
    if (!tunnel || state.quitting.load() || gq::current_selection(*queue) != selection ||
        !state.ssh_tunnel.tunnel_generation_is_current(tunnel_generation)) {
        return main_window_status::remote_opening_status();
    }
    auto lease = state.ssh_tunnel.acquire_tunnel_lease();
    if (!lease) return std::unexpected(lease.error());

    auto* desktop = &state;
    const ssh_tunnel::SupersededCheck superseded = [desktop, queue, selection, tunnel_generation] {
        return desktop->quitting.load() || gq::current_selection(*queue) != selection ||
               !desktop->ssh_tunnel.tunnel_generation_is_current(tunnel_generation);
    };
    // The tunnel's own local address: the new forward takes the same port,
    // so the Gateway connection's target stays right.
    auto started = ssh_tunnel::open_ssh_tunnel(tunnel->request, tunnel->url, superseded);
    if (!started)
        return main_window_status::show_remote_error(state, app, started.error().message, selection, tunnel_generation);

    auto slot = std::make_shared<desktop_state::PendingSshSlot>();
    *slot->child.lock() = std::move(started->process);
    auto answer = main_thread_dispatch::run_on_main_thread_and_wait(
        app, [desktop, app, slot, tunnel = std::move(*tunnel), url = std::move(started->url), selection] {
            return reopen_tunnel_step(*desktop, app, *slot, tunnel, url, selection);
        });
    // A tunnel the main thread did not adopt is stopped here.
    slot->child.lock()->reset();
    if (!answer)
        return main_window_status::show_remote_error(state, app, answer.error().message, selection, tunnel_generation);
    return answer;
}

}  // namespace zentrova_desktop::queued_operations
