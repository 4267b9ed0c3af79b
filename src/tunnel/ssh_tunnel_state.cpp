/*
 * Holds the one installed SSH tunnel behind a single lock, together with a generation counter, a
 * count of active leases and a closing flag. A commit with a new child installs it under a new
 * generation, and callers later quote that number to learn whether theirs is still in place. One
 * condition wakes a watcher when a tunnel arrives or closing begins; the other wakes shutdown when
 * leases end. To quit, closing must be marked before shutdown_ssh_tunnel, which does not set it
 * and would otherwise wait while new leases are still granted.
 */
#include "tunnel/ssh_tunnel_state.hpp"

#include <utility>

namespace zentrova_desktop::ssh_tunnel_state {

using platform::fail;

TunnelLease& TunnelLease::operator=(TunnelLease&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

void TunnelLease::release() noexcept {
    // Clearing the pointer first makes a second release do nothing, so a lease is counted down
    // once.
    if (auto* state = std::exchange(m_state, nullptr)) state->end_lease();
}

SshTunnelState::SshTunnelState() : m_fields("tunnel state") {}

void SshTunnelState::end_lease() noexcept {
    {
        auto fields = m_fields.lock();
        if (fields->lease_count > 0) --fields->lease_count;
    }
    m_lease_ended.notify_all();
}

bool SshTunnelState::child_running(InstalledSshTunnel& tunnel) {
    if (!tunnel.process) return false;
    auto ended = tunnel.process->try_wait();
    return ended && !*ended;
}

Result<TunnelLease> SshTunnelState::acquire_tunnel_lease() {
    auto fields = m_fields.lock();
    if (fields->closing) return fail("Zentrova is quitting.");
    ++fields->lease_count;
    return TunnelLease(this);
}

void SshTunnelState::mark_tunnel_state_closing() {
    m_fields.lock()->closing = true;
    m_watch_changed.notify_all();
}

void SshTunnelState::stop_ssh_tunnel() {
    std::optional<InstalledSshTunnel> stopped;
    {
        auto fields = m_fields.lock();
        // The stop counts as a user, so a concurrent shutdown waits for it.
        ++fields->lease_count;
        stopped = std::exchange(fields->installed, std::nullopt);
    }
    stopped.reset();  // kills and reaps the child, outside the lock
    // Gives back the count taken above. The lease is built directly because acquire_tunnel_lease
    // refuses once closing is set, and the stop must still work then.
    TunnelLease(this).release();
}

void SshTunnelState::shutdown_ssh_tunnel() {
    stop_ssh_tunnel();
    auto fields = m_fields.lock();
    // The wait gives up the lock while it sleeps. The calling thread must hold no lease itself, or
    // the count cannot reach zero.
    fields.wait(m_lease_ended, [](const Fields& f) { return f.lease_count == 0; });
}

std::optional<SshTunnelProcess> SshTunnelState::take_ssh_tunnel() {
    std::optional<InstalledSshTunnel> taken;
    {
        auto fields = m_fields.lock();
        taken = std::exchange(fields->installed, std::nullopt);
    }
    if (!taken) return std::nullopt;
    // Empty as well when a tunnel is installed but its child has already been reaped.
    return std::move(taken->process);
}

bool SshTunnelState::tunnel_generation_is_current(std::uint64_t generation) {
    auto fields = m_fields.lock();
    // The child is not consulted: a generation stays current after its process ended, until the
    // tunnel is replaced or removed or closing begins.
    return !fields->closing && fields->installed && fields->installed->generation == generation;
}

std::optional<SshTunnelSnapshot> SshTunnelState::ssh_tunnel_snapshot(std::uint64_t generation) {
    auto fields = m_fields.lock();
    if (!fields->installed || fields->installed->generation != generation) return std::nullopt;
    const auto& tunnel = *fields->installed;
    return SshTunnelSnapshot{tunnel.request, tunnel.url, tunnel.generation};
}

std::optional<ExitedSshTunnel> SshTunnelState::reap_exited_ssh_tunnel() {
    std::optional<SshTunnelProcess> ended_child;
    std::optional<ExitedSshTunnel> exited;
    {
        auto fields = m_fields.lock();
        if (fields->closing || !fields->installed || !fields->installed->process) return std::nullopt;
        auto& tunnel = *fields->installed;
        auto ended = tunnel.process->try_wait();
        if (!ended || !*ended) return std::nullopt;
        // Only the process leaves; request, URL and generation stay installed, so the tunnel can
        // still be looked up. reopen_on_exit is handed out once and cleared.
        ended_child = std::exchange(tunnel.process, std::nullopt);
        exited = ExitedSshTunnel{SshTunnelSnapshot{tunnel.request, tunnel.url, tunnel.generation},
                                 std::exchange(tunnel.reopen_on_exit, false)};
    }
    ended_child.reset();
    return exited;
}

Result<SshTunnelSnapshot> SshTunnelState::commit_ssh_tunnel(std::optional<SshTunnelProcess>& slot,
                                                            RemoteGatewayRequest request, platform::url::Url url,
                                                            bool require_current, std::uint64_t expected_generation,
                                                            bool reopen_on_exit) {
    auto fields = m_fields.lock();
    if (fields->closing) return fail("The SSH connection was superseded.");
    if (require_current && (!fields->installed || fields->installed->generation != expected_generation)) {
        return fail("The SSH connection was superseded.");
    }
    // An empty slot means keeping the running child: only the request and the reopen flag change,
    // while URL and generation stay and the url argument goes unused.
    if (!slot) {
        if (!fields->installed) return fail("The SSH connection is unavailable.");
        auto& tunnel = *fields->installed;
        if (!child_running(tunnel)) return fail("The SSH connection closed. Retry the connection.");
        tunnel.request = std::move(request);
        tunnel.reopen_on_exit = reopen_on_exit;
        return SshTunnelSnapshot{tunnel.request, tunnel.url, tunnel.generation};
    }
    const std::uint64_t generation = ++fields->generation_counter;
    auto previous = std::exchange(
        fields->installed, InstalledSshTunnel{request, url, generation, std::move(slot), reopen_on_exit});
    // A moved-from optional still has a value, so it is emptied first. The slot then carries the
    // replaced child back to the caller, who can destroy it outside this lock; on failure the slot
    // is untouched.
    slot.reset();
    if (previous) slot = std::move(previous->process);
    m_watch_changed.notify_all();
    return SshTunnelSnapshot{std::move(request), std::move(url), generation};
}

std::optional<SshTunnelSnapshot> SshTunnelState::reusable_ssh_tunnel(const RemoteGatewayRequest& request) {
    // The policy check parses text and takes no lock; run it before locking.
    std::optional<std::string> wanted_url;
    if (request.url) {
        auto checked = remote_gateway::check_gateway_url_policy(*request.url);
        if (!checked) return std::nullopt;
        wanted_url = checked->href();
    }
    auto fields = m_fields.lock();
    if (!fields->installed) return std::nullopt;
    auto& tunnel = *fields->installed;
    if (tunnel.request.sshTarget != request.sshTarget) return std::nullopt;
    if (tunnel.request.remotePort.value_or(remote_gateway::k_default_remote_port) !=
        request.remotePort.value_or(remote_gateway::k_default_remote_port)) {
        return std::nullopt;
    }
    // Both sides are hrefs of parsed URLs, so a different spelling of the same URL can still
    // match.
    if (wanted_url && *wanted_url != tunnel.url.href()) return std::nullopt;
    if (!child_running(tunnel)) return std::nullopt;
    return SshTunnelSnapshot{tunnel.request, tunnel.url, tunnel.generation};
}

bool SshTunnelState::has_ssh_tunnel() { return m_fields.lock()->installed.has_value(); }

bool SshTunnelState::wait_for_tunnel_child() {
    auto fields = m_fields.lock();
    // After reap_exited_ssh_tunnel the process is empty, so a watcher sleeps here until the next
    // commit instead of spinning on a dead tunnel.
    fields.wait(m_watch_changed,
                [](const Fields& f) { return f.closing || (f.installed && f.installed->process.has_value()); });
    return !fields->closing;
}

}  // namespace zentrova_desktop::ssh_tunnel_state
