// SSH tunnels to remote Gateways whose control port listens only on their
// host's loopback interface: an OpenSSH local forward from 127.0.0.1 on this
// desktop to the Gateway's port on the remote loopback.
//
// open_ssh_tunnel() blocks for up to about eight seconds and runs on worker
// threads, never on the main thread. The tunnel it hands back lives exactly
// as long as its SshTunnelProcess.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/url/url.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::ssh_tunnel {

using platform::Result;

// The sole owner of an OpenSSH child and of its standard-error pipe. The
// pipe is drained on a thread of its own for the child's whole life, so a
// chatty ssh never stalls on a full pipe. Destroying it kills the child's
// process group with SIGKILL, reaps the child and closes the pipe.
class SshTunnelProcess {
public:
    // Takes over a started child whose standard error is a pipe and which
    // leads a process group of its own. Fails when the drain thread cannot
    // start; the child is then killed and reaped.
    static Result<SshTunnelProcess> adopt(platform::process::Child child);
    SshTunnelProcess(SshTunnelProcess&&) noexcept;
    SshTunnelProcess& operator=(SshTunnelProcess&&) noexcept;
    SshTunnelProcess(const SshTunnelProcess&) = delete;
    SshTunnelProcess& operator=(const SshTunnelProcess&) = delete;
    ~SshTunnelProcess();

    pid_t pid() const noexcept;
    // Does not block: the status once the child has ended, else nothing.
    Result<std::optional<platform::process::ExitStatus>> try_wait();
    // What the child wrote to standard error (its last 64 KiB), after waiting
    // at most `limit` for the pipe to reach end of file.
    std::string standard_error(std::chrono::milliseconds limit);

    struct State;

private:
    explicit SshTunnelProcess(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> m_state;
};

struct StartedSshTunnel {
    SshTunnelProcess process;
    platform::url::Url url;  // ws://127.0.0.1:{local port}/
};

// How a tunnel is started: the pauses of the readiness poll, which tests
// shorten, and the OpenSSH client, which tests replace by a wrapper that
// hands the real client a configuration of their own.
struct TunnelSettings {
    std::chrono::milliseconds ready_deadline{8000};
    std::chrono::milliseconds connect_timeout{150};
    std::chrono::milliseconds poll_pause{75};
    // Empty: the system's OpenSSH client.
    std::optional<std::filesystem::path> ssh_program;
};

using SupersededCheck = std::function<bool()>;

// Starts OpenSSH for the request's SSH target and waits until the local
// forward is served by that very child: a listener that another process
// holds on the port never counts, so nothing meant for the Gateway reaches
// it. `saved_local_url`, when it has an explicit port, fixes the local port.
Result<StartedSshTunnel> open_ssh_tunnel(const remote_gateway::RemoteGatewayRequest& request,
                                         const std::optional<platform::url::Url>& saved_local_url,
                                         const SupersededCheck& is_superseded, const TunnelSettings& settings = {});

// The failure sentence for a child that ended before the forward answered:
// `detail` is ssh's summarised standard error (one line each) or the exit
// status sentence. The lines stay apart, and the detail gets a full stop only
// when it does not end a sentence already.
std::string ssh_failure_text(std::string_view detail);

// The remote port itself when it is free on 127.0.0.1, else the first free
// one of 32 candidates in 49152..65535 derived from the target text.
Result<std::uint16_t> pick_loopback_port(std::uint16_t remote_port, std::string_view ssh_target);

// The web address of a Gateway WebSocket URL: wss becomes https, any other
// scheme http.
Result<platform::url::Url> gateway_http_url(const platform::url::Url& url);

// Whether a listening TCP socket on `port` is among the descriptors of
// process `pid`.
bool port_listener_belongs_to(pid_t pid, std::uint16_t port);

}  // namespace zentrova_desktop::ssh_tunnel
