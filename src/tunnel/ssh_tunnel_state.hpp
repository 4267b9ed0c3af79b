// The one installed SSH tunnel: the tunnel through which the desktop reaches
// its remote SSH Gateway. Each installation gets a generation, so that work
// started for an older tunnel can tell it is stale; leases let several
// jobs use the tunnel at once, and quitting waits until none does.
//
// The mutex is a leaf lock. Children are never killed or waited for under
// it; only non-blocking child-state queries run there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>

#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"
#include "profiles/remote_gateway.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::ssh_tunnel_state {

using platform::Result;
using remote_gateway::RemoteGatewayRequest;
using ssh_tunnel::SshTunnelProcess;

struct SshTunnelSnapshot {
    RemoteGatewayRequest request;
    platform::url::Url url;
    std::uint64_t generation = 0;
};

struct ExitedSshTunnel {
    SshTunnelSnapshot tunnel;
    bool reopen_on_exit = false;
};

class SshTunnelState;

// One count of the state's leases; ending it (release() or destruction)
// wakes a waiting shutdown.
class TunnelLease {
public:
    TunnelLease(TunnelLease&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    TunnelLease& operator=(TunnelLease&& other) noexcept;
    TunnelLease(const TunnelLease&) = delete;
    TunnelLease& operator=(const TunnelLease&) = delete;
    ~TunnelLease() { release(); }
    void release() noexcept;

private:
    friend class SshTunnelState;
    explicit TunnelLease(SshTunnelState* state) noexcept : m_state(state) {}
    SshTunnelState* m_state;
};

class SshTunnelState {
public:
    SshTunnelState();
    SshTunnelState(const SshTunnelState&) = delete;
    SshTunnelState& operator=(const SshTunnelState&) = delete;

    // "Zentrova is quitting." once the state is closing.
    Result<TunnelLease> acquire_tunnel_lease();
    void release_tunnel_lease(TunnelLease& lease) noexcept { lease.release(); }
    // New leases are refused from now on, and nothing can be installed.
    void mark_tunnel_state_closing();
    // Stops the installed tunnel, then waits (without a time limit) until no
    // lease is held.
    void shutdown_ssh_tunnel();
    void stop_ssh_tunnel();
    // Removes the installed tunnel and hands its child to the caller.
    std::optional<SshTunnelProcess> take_ssh_tunnel();
    bool tunnel_generation_is_current(std::uint64_t generation);
    std::optional<SshTunnelSnapshot> ssh_tunnel_snapshot(std::uint64_t generation);
    // The installed tunnel once, when its child has ended; the child is reaped
    // and the reopen mark cleared.
    std::optional<ExitedSshTunnel> reap_exited_ssh_tunnel();
    // With a child in `slot`: installs it under a new generation and puts the
    // replaced child (if any) into the slot. With an empty slot: refreshes the
    // installed tunnel's request and reopen mark. On failure the slot is left
    // as it was.
    Result<SshTunnelSnapshot> commit_ssh_tunnel(std::optional<SshTunnelProcess>& slot, RemoteGatewayRequest request,
                                                platform::url::Url url, bool require_current,
                                                std::uint64_t expected_generation, bool reopen_on_exit);
    std::optional<SshTunnelSnapshot> reusable_ssh_tunnel(const RemoteGatewayRequest& request);
    bool has_ssh_tunnel();
    // Blocks, without polling, until an installed tunnel has a child that has
    // not been found ended, or the state is closing. True for the former.
    bool wait_for_tunnel_child();

private:
    friend class TunnelLease;

    struct InstalledSshTunnel {
        RemoteGatewayRequest request;
        platform::url::Url url;
        std::uint64_t generation = 0;
        std::optional<SshTunnelProcess> process;
        bool reopen_on_exit = false;
    };
    struct Fields {
        std::optional<InstalledSshTunnel> installed;
        std::uint64_t lease_count = 0;
        std::uint64_t generation_counter = 0;
        bool closing = false;
    };

    void end_lease() noexcept;
    static bool child_running(InstalledSshTunnel& tunnel);

    platform::Guarded<Fields> m_fields;
    std::condition_variable m_lease_ended;
    // A child installed, or the state closing.
    std::condition_variable m_watch_changed;
};

}  // namespace zentrova_desktop::ssh_tunnel_state
