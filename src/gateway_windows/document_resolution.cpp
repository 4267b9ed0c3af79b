/*
 * Turns a pending document into the address and script its window will load, along with what the
 * later commit needs to detect a change. Primary and discovered Gateways are answered from the
 * registry under its lock; the lock is then released before the store is read or a tunnel is
 * opened for a saved one. The Primary's generation or the saved Gateway's revision travels in the
 * result, and commit_opened_document compares it with the current state. A started tunnel is owned
 * by the result from the moment it is returned.
 */
#include "gateway_windows/document_resolution.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "connection/native_control_auth.hpp"
#include "gateway_windows/gateway_documents.hpp"
#include "profiles/remote_gateway.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

// A registered service decides alone, and its failure is passed on without trying the default. The
// request reaches only that service; the default script is built from the two addresses and an
// empty object.
platform::Result<std::string> control_script(const korvi::AppHandle& app, const Url& dashboard, const Url& gateway,
                                             const remote_gateway::RemoteGatewayRequest& request) {
    if (auto services = app.try_state<GatewayWindowServices>(); services && services->gateway_control_script) {
        return services->gateway_control_script(dashboard, gateway, request);
    }
    return native_control_auth::native_control_auth_script(dashboard, gateway, nlohmann::json::object());
}

}  // namespace

platform::Result<ResolvedGateway> resolve_document_gateway(const korvi::AppHandle& app, const WindowDocument& document) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    {
        auto state = windows->registry.lock_or(k_window_changed);
        // A failed lock and a document that no longer matches give the same cancelled result.
        if (!state || !window_document_matches(**state, document)) return std::unexpected(window_changed());
        if (document.gateway_id == k_primary_id) {
            // Lock order: the registry, then the connection's configuration.
            auto client = app.try_state<gateway_ws::GatewayClient>();
            auto target = build_primary_document_target(**state, client.get());
            if (!target) return std::unexpected(target.error());
            // The generation is read under the same lock as the target, so the two belong
            // together. If it is 7 here and 8 at the commit, the commit is cancelled.
            return ResolvedGateway{true, (*state)->primary_generation, std::move(*target), std::nullopt, std::nullopt};
        }
        // A discovered Gateway gets an address but no script, tunnel or revision. Its generation
        // of 0 is not compared, because is_primary is false.
        if (auto found = (*state)->discovered.find(document.gateway_id); found != (*state)->discovered.end()) {
            auto url = Url::parse(found->second.url);
            if (!url) return platform::fail(std::string(k_invalid_gateway_address));
            return ResolvedGateway{false, 0, PrimaryDocumentTarget{std::move(*url), std::nullopt}, std::nullopt,
                                   std::nullopt};
        }
    }

    if (!windows->store) return platform::fail(std::string(saved_gateways::k_no_such_gateway));
    auto saved = windows->store->get_saved_gateway(document.gateway_id);
    if (!saved) return std::unexpected(saved.error());
    // This refers into `saved`, which must therefore stay intact until the end of the function.
    const auto& request = saved->request;
    // The request is validated before the transport is looked at, so an invalid one starts no
    // tunnel.
    if (auto valid = remote_gateway::validate_remote_gateway_request(request); !valid) {
        return std::unexpected(valid.error());
    }
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    Url gateway_url;
    if (request.transport == "ssh") {
        // A saved local address fixes the tunnel's port.
        std::optional<Url> saved_local;
        // With SSH the address is optional, while the direct branch below fails without one.
        if (request.url) {
            auto checked = remote_gateway::check_gateway_url_policy(*request.url);
            if (!checked) return std::unexpected(checked.error());
            saved_local = std::move(*checked);
        }
        // The tunnel gives up as soon as the document no longer matches.
        auto superseded = [windows, document] {
            auto state = windows->registry.lock_or(k_window_changed);
            return !state || !window_document_matches(**state, document);
        };
        auto settings = app.try_state<ssh_tunnel::TunnelSettings>();
        auto started = ssh_tunnel::open_ssh_tunnel(request, saved_local, superseded,
                                                   settings ? *settings : ssh_tunnel::TunnelSettings{});
        if (!started) return std::unexpected(started.error());
        // The tunnel's own address is used from here on, not the saved one.
        gateway_url = std::move(started->url);
        tunnel.emplace(std::move(started->process));
    } else {
        if (!request.url) return platform::fail(std::string(k_enter_gateway_url));
        auto checked = remote_gateway::check_gateway_url_policy(*request.url);
        if (!checked) return std::unexpected(checked.error());
        gateway_url = std::move(*checked);
    }
    // From here a failure drops the tunnel, which stops it.
    auto dashboard = ssh_tunnel::gateway_http_url(gateway_url);
    if (!dashboard) return std::unexpected(dashboard.error());
    // The script is built from both addresses before the dashboard address is moved into the
    // result.
    auto script = control_script(app, *dashboard, gateway_url, request);
    if (!script) return std::unexpected(script.error());
    // The revision is the one read together with the request, so an edit made while the tunnel was
    // opening shows up as a difference at the commit.
    return ResolvedGateway{false, 0, PrimaryDocumentTarget{std::move(*dashboard), std::move(*script)}, saved->revision,
                           std::move(tunnel)};
}

}  // namespace zentrova_desktop::gateway_windows
