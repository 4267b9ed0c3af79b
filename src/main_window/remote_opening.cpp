// Pointing the main window at a remote Gateway. The worker checks the
// request, decides the address (directly, a reused tunnel or a new one) and
// builds the dashboard's script; one main-thread step then commits it all
// while the operation's selection is current.
#include <filesystem>

#include "connection/gateway_ws.hpp"
#include "connection/native_control_auth.hpp"
#include "core/connection_app.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "main_window/navigation_policy.hpp"
#include "main_window/remote_opening.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "tray/tray_menu.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::remote_opening {

namespace {

using cli_service::GatewayServiceStatus;
using remote_gateway::RemoteGatewayRequest;
using ssh_tunnel::SshTunnelProcess;
using ssh_tunnel_state::SshTunnelSnapshot;

constexpr std::string_view k_quitting = "Zentrova is quitting.";
constexpr std::string_view k_superseded = "The connection was superseded by navigation.";
constexpr std::string_view k_primary_cancelled = "The Primary Gateway change was cancelled.";

// The tunnel a navigation started, on its way to the main thread, or the
// one the main thread removed, on its way back to be stopped off it.
struct Opening {
    // The navigation epoch the worker read before its slow work. The main thread compares it
    // again, so a navigation made in between cancels this one.
    std::uint64_t expected_generation = 0;
    std::uint64_t selection = 0;
    platform::url::Url dashboard_url;
    std::string control_script;
    std::optional<gateway_operation::GatewayWindowRecord> window_entry;
    // The request as it was made, without credentials filled in from the saved configuration.
    // `request` below may have them and serves the live connection.
    RemoteGatewayRequest request_to_save;
    platform::url::Url gateway_url;
    RemoteGatewayRequest request;
    // Set when a running tunnel fits the request; empty for a direct Gateway or a newly started
    // tunnel.
    std::optional<SshTunnelSnapshot> reusable_tunnel;
    bool persist = false;
    std::filesystem::path config_path;
    // Shared with the waiting worker, which stops whatever process is left in it after the
    // main-thread step.
    std::shared_ptr<desktop_state::PendingSshSlot> slot;
};

// Runs on the main thread with the navigation lock held and the selection checked by the caller.
// The order matters: refusals first, then the tunnel, the configuration file, the connection's
// target, the epoch and last the page. An error after the file is written is returned, but the
// earlier steps stay in force.
platform::Result<GatewayServiceStatus> open_remote_gateway(DesktopState& state, const korvi::AppHandle& app,
                                                           desktop_state::NavigationState& navigation,
                                                           Opening& opening) {
    // Example: the worker read epoch 5 and another navigation has since made it 6, so this opening
    // is refused. A selection marked as superseded is refused even when the epoch is unchanged.
    if (navigation.navigation_generation != opening.expected_generation ||
        navigation.superseded_selection == opening.selection) {
        return platform::fail(std::string(k_superseded));
    }
    auto windows = app.state<gateway_windows::GatewayWindows>();
    // Tested again because starting a tunnel takes time, in which the saved Gateway may have been
    // changed or removed.
    if (opening.window_entry && !gateway_windows::is_current_saved_gateway(app, *opening.window_entry)) {
        return platform::fail(std::string(k_primary_cancelled));
    }

    // The tunnel first: a refused commit must leave the configuration as it
    // was, so the file is written only once nothing before the switch can
    // fail any more.
    if (opening.request.transport == "ssh") {
        // The slot holds the new process, or nothing when a tunnel is reused. In the second case
        // the commit is given the generation of the tunnel the worker saw, so that it can be told
        // from a later one; the 0 is a mere filler when nothing is reused.
        auto slot = opening.slot->child.lock();
        const bool expect = opening.reusable_tunnel.has_value();
        auto committed = state.ssh_tunnel.commit_ssh_tunnel(*slot, opening.request, opening.gateway_url, expect,
                                                            expect ? opening.reusable_tunnel->generation : 0, true);
        if (!committed) return std::unexpected(committed.error());
    } else if (auto removed = state.ssh_tunnel.take_ssh_tunnel()) {
        // A direct Gateway needs no tunnel. The old one is moved into the slot rather than stopped
        // here, which would hold up the main thread; the worker stops it.
        auto slot = opening.slot->child.lock();
        *slot = std::move(*removed);
    }

    // Every tunnel on the default remote port comes out at the same loopback
    // URL, so an SSH Gateway is known by its target and remote port instead;
    // a direct one keeps its URL, the key its device token was stored under.
    std::optional<std::string> gateway_key;
    if (opening.request.transport == "ssh") {
        auto key = remote_gateway::ssh_gateway_display_url(opening.request, opening.gateway_url);
        if (!key) return std::unexpected(key.error());
        gateway_key = std::move(*key);
    }

    // A short atomic write of a small file; it stays under the locks so that
    // no later navigation can slip between the check and the save. Nothing
    // after it takes it back: the connection points at the new Gateway from
    // here on, and the file is the CLI's too, which may have written it since.
    auto written = remote_gateway::write_remote_gateway_config(opening.config_path, opening.request_to_save,
                                                               opening.gateway_url, opening.persist);
    // A failed write returns before the connection's target, the epoch and the page are touched.
    if (!written) return std::unexpected(written.error());

    // The fingerprint is passed on for "wss" alone, since a plain "ws" address has no certificate
    // to compare it with.
    auto target = gateway_target::GatewayTarget::from(
        opening.gateway_url.href(), opening.request.token, opening.request.password,
        opening.gateway_url.scheme() == "wss" ? opening.request.tlsFingerprint : std::nullopt, true);
    if (gateway_key) target.key = std::move(*gateway_key);
    connection_app::point_gateway_connection(app, std::move(target));

    const auto status = main_window_status::remote_opening_status();
    // Must be read before the reset below, as the last branch depends on it.
    const bool had_view = navigation.pending_view.has_value();
    // From here on, work that noted the old epoch finds itself outdated: a tunnel start that
    // expected 5 now meets 6 and gives up.
    ++navigation.navigation_generation;
    navigation.pending_view.reset();
    navigation.retained = true;
    navigation.last_remote_status = status;

    auto document = gateway_windows::set_main_gateway_document(*windows, app, opening.dashboard_url,
                                                               opening.control_script, true);
    if (!document) return std::unexpected(document.error());
    // Kept as a copy because the call below receives `navigation` itself. The marker is set only
    // if the epoch is still this one afterwards, so it cannot be tied to a different navigation.
    const auto generation_now = navigation.navigation_generation;
    auto started = native_browser_bridge::open_bridged_dashboard(*document, app, opening.dashboard_url,
                                                                 generation_now, navigation, state);
    if (!started) return std::unexpected(started.error());
    if (*started) {
        if (!state.quitting.load() && navigation.retained && navigation.navigation_generation == generation_now) {
            navigation.view_generation_marker = generation_now;
        }
        windows::show_main_window(app);
        gateway_windows::schedule_gateway_windows_sync(app);
    } else if (had_view) {
        // The dashboard did not start although a view was open. If the window still shows the
        // connection settings, the notice takes their place. A missing web view or an unreadable
        // address skips this without an error.
        if (auto webview = app.get_webview(windows::k_main_label)) {
            if (auto text = webview->url()) {
                if (auto url = platform::url::Url::parse(*text);
                    url && url_helpers::is_connection_settings_url(state, *url)) {
                    auto notice = gateway_windows::show_gateway_notice(app);
                    if (!notice) return std::unexpected(notice.error());
                }
            }
        }
    }
    // Also the answer when the dashboard did not start: the connection already points at the new
    // Gateway, so its status is "opening" either way.
    return status;
}

}  // namespace

// Builds the script in one of two forms. The native form is left to native_control_auth; the other
// writes the address and credentials into the script text, so that text is itself a secret and
// must not be logged.
platform::Result<std::string> gateway_control_init_script(const platform::url::Url& http_url,
                                                          const platform::url::Url& gateway_url,
                                                          const RemoteGatewayRequest& request, bool native) {
    // A pinned certificate is refused for direct connections in both forms. An SSH request with a
    // fingerprint passes.
    if (request.transport == "direct" && request.tlsFingerprint) {
        return platform::fail(
            "The desktop app cannot securely verify a pinned Gateway TLS certificate. Connect using Remote over SSH "
            "instead.");
    }
    if (native) return native_control_auth::native_control_auth_script(http_url, gateway_url, nlohmann::json::object());
    // Trailing slashes go first: "/app/" becomes "/app", while "/" becomes empty and is put back
    // as "/", which the script takes to mean the whole origin.
    std::string base(http_url.pathname());
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = "/";
    // An absent token or password becomes null, so the page finds the same three keys whichever
    // credentials were given.
    nlohmann::json config = {{"gatewayUrl", gateway_url.href()},
                             {"token", request.token ? nlohmann::json(request.token->expose()) : nlohmann::json()},
                             {"password",
                              request.password ? nlohmann::json(request.password->expose()) : nlohmann::json()}};
    const auto text = [](const nlohmann::json& value) { return value.dump(-1, ' ', true); };
    // The script checks origin and path before it defines the property. With base "/app" it acts
    // on "/app" and "/app/x" but not on "/application", which is why the prefix test adds the
    // slash. Its catch keeps a failure from reaching the page.
    return "(() => { try { if (location.origin !== " + text(http_url.origin().serialize()) +
           ") return; const base = " + text(base) +
           "; if (base !== '/' && location.pathname !== base && !location.pathname.startsWith(base + '/')) return; "
           "Object.defineProperty(window, '__ZENTROVA_NATIVE_CONTROL_AUTH__', { value: " +
           text(config) + ", configurable: true }); } catch (_) {} })();";
}

// Must run off the main thread, because it waits for a step there. Up to that step nothing lasting
// is changed: the epoch is noted, the address settled and the script built, and a failure simply
// returns.
platform::Result<GatewayServiceStatus> navigate_main_window(
    DesktopState& state, const korvi::AppHandle& app, RemoteGatewayRequest request, bool persist,
    std::uint64_t selection, std::optional<gateway_operation::GatewayWindowRecord> window) {
    if (state.quitting.load()) return platform::fail(std::string(k_quitting));
    if (window && !gateway_windows::is_current_saved_gateway(app, *window)) {
        return platform::fail(std::string(k_primary_cancelled));
    }
    // The lock is held just long enough to read the epoch. Holding it through the tunnel start
    // would block navigation; the later comparison with this number makes up for letting go.
    std::uint64_t expected_generation = 0;
    {
        auto navigation = state.navigation.lock();
        if (navigation->superseded_selection == selection) return platform::fail(std::string(k_superseded));
        expected_generation = navigation->navigation_generation;
    }
    if (auto valid = remote_gateway::validate_remote_gateway_request(request); !valid) {
        return std::unexpected(valid.error());
    }

    // A direct Gateway needs the lease too when a tunnel exists, since the commit will remove it.
    // The lease lives until this function returns, so it covers the start, the commit and the
    // stopping of the old process.
    std::optional<ssh_tunnel_state::TunnelLease> lease;
    if (request.transport == "ssh" || state.ssh_tunnel.has_ssh_tunnel()) {
        auto acquired = state.ssh_tunnel.acquire_tunnel_lease();
        if (!acquired) return std::unexpected(acquired.error());
        lease.emplace(std::move(*acquired));
    }

    auto slot = std::make_shared<desktop_state::PendingSshSlot>();
    std::optional<SshTunnelSnapshot> reusable;
    platform::url::Url gateway_url;
    if (request.transport == "direct") {
        if (!request.url) return platform::fail("Enter the URL of your remote Gateway.");
        auto checked = remote_gateway::check_gateway_url_policy(*request.url);
        if (!checked) return std::unexpected(checked.error());
        gateway_url = *checked;
    } else if ((reusable = state.ssh_tunnel.reusable_ssh_tunnel(request))) {
        // No process is started, so the slot stays empty and `reusable` tells the commit which
        // tunnel was meant.
        gateway_url = reusable->url;
    } else {
        // For SSH the address is optional, but one that is given must pass the same policy as a
        // direct one.
        std::optional<platform::url::Url> saved_local;
        if (request.url) {
            auto checked = remote_gateway::check_gateway_url_policy(*request.url);
            if (!checked) return std::unexpected(checked.error());
            saved_local = *checked;
        }
        // Taken as a shared pointer because the test below keeps its own hold on the state,
        // instead of relying on this call's reference.
        auto desktop = app.state<DesktopState>();
        const auto superseded =
            tunnel_supersession_test(desktop, app, window, expected_generation, selection);
        auto started = ssh_tunnel::open_ssh_tunnel(request, saved_local, superseded);
        if (!started) return std::unexpected(started.error());
        gateway_url = started->url;
        *slot->child.lock() = std::move(started->process);
    }

    if (auto matched = remote_gateway::configured_remote_gateway_matches(request, gateway_url.href()); !matched) {
        return std::unexpected(matched.error());
    }
    // Copied before saved credentials are filled in, so the file write receives what was asked for
    // while the connection uses the completed request.
    RemoteGatewayRequest request_to_save = request;
    std::filesystem::path config_path;
    if (persist) {
        auto path = gateway_config::resolve_config_path();
        if (!path) return std::unexpected(path.error());
        config_path = *path;
        // Saved credentials are looked up only when the request has neither. One with just a
        // password keeps it and gets no saved token added.
        if (!request.token && !request.password) {
            auto reused = remote_gateway::reuse_saved_gateway_credentials(config_path, request);
            if (!reused) return std::unexpected(reused.error());
            request = std::move(*reused);
        }
    }
    auto http_url = ssh_tunnel::gateway_http_url(gateway_url);
    if (!http_url) return std::unexpected(http_url.error());
    auto script = gateway_control_init_script(*http_url, gateway_url, request, true);
    if (!script) return std::unexpected(script.error());

    Opening opening;
    opening.expected_generation = expected_generation;
    opening.selection = selection;
    opening.dashboard_url = *http_url;
    opening.control_script = std::move(*script);
    opening.window_entry = std::move(window);
    opening.request_to_save = std::move(request_to_save);
    opening.gateway_url = std::move(gateway_url);
    opening.request = std::move(request);
    opening.reusable_tunnel = std::move(reusable);
    opening.persist = persist;
    opening.config_path = std::move(config_path);
    // Copied, not moved: the worker needs its own reference to empty the slot after the step.
    opening.slot = slot;

    auto* desktop = &state;
    auto answer = main_thread_dispatch::run_on_main_thread_and_wait(
        app, [desktop, app, opening = std::move(opening)]() mutable -> platform::Result<GatewayServiceStatus> {
            // The step may have waited in the main loop for a while, so quitting is tested once
            // more.
            if (desktop->quitting.load()) return platform::fail(std::string(k_quitting));
            auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
            std::optional<platform::Result<GatewayServiceStatus>> opened;
            {
                // Navigation lock first, then the selection check, which encloses the entire
                // commit so that it applies to the selection it was made for.
                auto navigation = desktop->navigation.lock();
                opened = gateway_operation_queue::with_current_selection(
                    *queue, opening.selection, [&] { return open_remote_gateway(*desktop, app, *navigation, opening); });
            }
            // Two layers: an empty outer value means the selection was no longer current and
            // nothing ran; an error inside comes from the commit itself. The tray is refreshed for
            // a success alone, after the navigation lock is released.
            if (!opened) return platform::fail(std::string(connection_view::k_window_taken));
            if (*opened) tray_menu::refresh_tray_status(*desktop, **opened);
            return std::move(*opened);
        });
    // Whatever child is still in the slot (one the main thread did not
    // install, or one it removed) is stopped here, off the main thread.
    slot->child.lock()->reset();
    return answer;
}

// The returned test answers true when the tunnel start should be given up. It owns copies of what
// it needs and takes the navigation lock itself, so it must not be called with that lock held.
ssh_tunnel::SupersededCheck tunnel_supersession_test(std::shared_ptr<DesktopState> state, korvi::AppHandle app,
                                                     std::optional<gateway_operation::GatewayWindowRecord> window,
                                                     std::uint64_t expected_generation, std::uint64_t selection) {
    return [state = std::move(state), app = std::move(app), window = std::move(window), expected_generation,
            selection] {
        if (state->quitting.load()) return true;
        if (window && !gateway_windows::is_current_saved_gateway(app, *window)) return true;
        auto navigation = state->navigation.lock();
        // Either sign is enough: a moved epoch (5 expected, 6 found) or this selection being
        // marked as superseded.
        return navigation->navigation_generation != expected_generation ||
               navigation->superseded_selection == selection;
    };
}

}  // namespace zentrova_desktop::remote_opening
