/*
 * Works out what window "main" should show for the current Gateway configuration and keeps the
 * tray line in step with it. show_main_window_state holds the operation lock and picks between the
 * remote Gateway, a setup or CLI notice, the local dashboard and a stopped or reconnecting page.
 * Window changes run as main-thread steps that the caller waits for; the page and error steps
 * check quitting there under the navigation lock, because the state can change before they run. A
 * local page that starts a new navigation generation hands that number to the local Gateway
 * monitor.
 */
#include "main_window/main_window_status.hpp"

#include "connection/gateway_ws.hpp"
#include "core/connection_app.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/local_gateway_monitor.hpp"
#include "main_window/main_window.hpp"
#include "main_window/remote_opening.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "tray/tray_menu.hpp"

namespace zentrova_desktop::main_window_status {

namespace {

using gateway_operation_queue::GatewayOperationQueue;

}  // namespace

// `installed`, `running` and `reachable` keep the defaults of GatewayServiceStatus; a caller that
// needs another value sets it afterwards, as show_operation_error does.
GatewayServiceStatus make_state_notice(std::string phase, std::string status, std::optional<std::string> detail) {
    GatewayServiceStatus notice;
    notice.phase = std::move(phase);
    notice.status = std::move(status);
    notice.detail = std::move(detail);
    return notice;
}

GatewayServiceStatus remote_opening_status() {
    return make_state_notice("remoteOpening", "Opening remote Gateway", std::string(k_remote_detail));
}

GatewayServiceStatus remote_dashboard_status() {
    return make_state_notice("remoteDashboard", "Remote Gateway", std::string(k_remote_detail));
}

GatewayServiceStatus remote_error_status(std::string detail) {
    // open_connection_settings compares this phase by its exact text, so the two strings must stay
    // equal.
    return make_state_notice("remoteError", "Remote connection unavailable", std::move(detail));
}

nlohmann::ordered_json service_status_json(const GatewayServiceStatus& status) {
    nlohmann::ordered_json out;
    out["phase"] = status.phase;
    out["installed"] = status.installed;
    out["running"] = status.running;
    out["reachable"] = status.reachable;
    out["status"] = status.status;
    // An absent detail is written as null, while an absent setup error leaves its key out
    // altogether.
    out["detail"] = status.detail ? nlohmann::ordered_json(*status.detail) : nlohmann::ordered_json(nullptr);
    if (status.setup_error) out["setupError"] = *status.setup_error;
    return out;
}

std::string describe_cli_error(const std::optional<std::string>& error) {
    return error ? *error : std::string("Zentrova CLI not found");
}

// Answers true when the page was prepared, false when quitting, a changed generation or another
// holder of the window kept it away, and an error when the step or the preparation failed.
platform::Result<bool> show_app_page(DesktopState& state, const korvi::AppHandle& app, platform::url::Url url,
                                     bool take_over, std::optional<std::uint64_t> expected_generation,
                                     bool prepare_native_browser) {
    auto* desktop = &state;
    return main_thread_dispatch::run_on_main_thread_and_wait(
        app,
        [desktop, app, url = std::move(url), take_over, expected_generation,
         prepare_native_browser]() -> platform::Result<bool> {
            auto navigation = desktop->navigation.lock();
            if (desktop->quitting.load()) return false;
            // With an expected generation of 5, a counter that has reached 6 ends the step here,
            // before a take-over can start an epoch.
            if (expected_generation && *expected_generation != navigation->navigation_generation) return false;
            if (take_over) {
                // A take-over skips the check for an open settings view or a retained window,
                // which otherwise keep their page.
                connection_view::start_navigation_epoch(*navigation);
            } else if (navigation->pending_view || navigation->retained) {
                return false;
            }
            auto prepared = gateway_windows::prepare_gateway_window(*desktop, app, *navigation, url, false,
                                                                    prepare_native_browser, false);
            if (!prepared) return std::unexpected(prepared.error());
            return true;
        });
}

platform::Result<GatewayServiceStatus> show_missing_cli_state(DesktopState& state, const korvi::AppHandle& app,
                                                              std::optional<std::string> cli_error, bool take_over,
                                                              std::optional<std::uint64_t> expected_generation) {
    auto status = make_state_notice("missingCli", "CLI required", "Install the Zentrova CLI to continue.");
    std::string_view mode = "missingCli";
    if (cli_error) {
        status.status = "CLI unavailable";
        status.detail = *cli_error;
        mode = "error";
    }
    auto shown =
        show_app_page(state, app, url_helpers::append_mode_query(state, mode), take_over, expected_generation, false);
    // The page step was overtaken: the caller still gets the status, but the connection and the
    // tray stay as they are.
    if (shown && !*shown) return status;
    connection_app::point_gateway_connection(app, std::nullopt);
    tray_menu::refresh_tray_status(state, status);
    // Reported last, so a failed page load still clears the connection target and updates the
    // tray.
    if (!shown) return std::unexpected(shown.error());
    return status;
}

// Runs without a take-over, so an open settings view or a retained window keeps its page, while
// the tray update and the raising of the window happen either way.
void show_operation_error(DesktopState& state, const korvi::AppHandle& app) {
    // Nobody waits for this failure; the tray line below still tells the user.
    (void)show_app_page(state, app, url_helpers::append_mode_query(state, "error"), false, std::nullopt, false);
    auto status = make_state_notice("reconnecting", "Reconnecting", "Gateway action failed.");
    status.installed = true;
    tray_menu::refresh_tray_status(state, status);
    windows::show_main_window(app);
}

// Records a remote failure as the last remote status if it still concerns the current attempt, and
// updates the tray just in that case. The status is returned even when it was dropped as stale, so
// getting one back does not prove that it was recorded.
platform::Result<GatewayServiceStatus> show_remote_error(DesktopState& state, const korvi::AppHandle& app,
                                                         std::string error, std::uint64_t selection,
                                                         std::optional<std::uint64_t> tunnel_generation) {
    auto status = remote_error_status(std::move(error));
    auto* desktop = &state;
    auto queue = app.try_state<GatewayOperationQueue>();
    auto stored = main_thread_dispatch::run_on_main_thread_and_wait(app, [desktop, queue, status, selection,
                                                                          tunnel_generation]() {
        bool became_last = false;
        auto navigation = desktop->navigation.lock();
        if (desktop->quitting.load()) return false;
        // With a tunnel generation, that generation decides whether the error is current and
        // superseded_selection is not consulted; without one, an error for the superseded
        // selection is dropped.
        if (tunnel_generation) {
            if (!desktop->ssh_tunnel.tunnel_generation_is_current(*tunnel_generation)) return false;
        } else if (navigation->superseded_selection == selection) {
            return false;
        }
        if (!queue) return false;
        // A stale selection records nothing, by design.
        (void)gateway_operation_queue::with_current_selection(*queue, selection, [&] {
            if (tunnel_generation) {
                navigation->last_remote_status = status;
                became_last = true;
            } else {
                became_last = connection_view::set_connection_status(*navigation, status);
            }
        });
        return became_last;
    });
    if (!stored) return std::unexpected(stored.error());
    if (*stored) tray_menu::refresh_tray_status(state, status);
    return status;
}

platform::Result<GatewayServiceStatus> open_local_dashboard(DesktopState& state, const korvi::AppHandle& app,
                                                            const cli_location::LocalCli& cli,
                                                            cli_service::LocalDashboard dashboard,
                                                            bool prepare_native_browser) {
    auto* desktop = &state;
    auto status = dashboard.service_status;
    // Parsed before the main-thread step, so an invalid URL leaves window, connection and tray
    // untouched.
    auto url = platform::url::Url::parse(dashboard.browser_url);
    if (!url) return platform::fail("The Gateway returned an invalid URL.");
    auto target = local_gateway_target(dashboard.target);
    auto epoch = main_thread_dispatch::run_on_main_thread_and_wait(
        app, [desktop, app, url = *url, target, status, prepare_native_browser]() mutable
        -> platform::Result<std::optional<std::uint64_t>> {
            std::optional<std::uint64_t> started;
            {
                auto navigation = desktop->navigation.lock();
                if (!connection_view::may_open_local_dashboard(*navigation, desktop->quitting.load())) {
                    // The empty answer means that no monitor starts; the tray is not refreshed
                    // either, yet the caller still gets the status.
                    return std::optional<std::uint64_t>();
                }
                // While the settings are open their page stays, but the connection still moves to
                // the local target below.
                if (!navigation->pending_view) {
                    auto prepared = gateway_windows::prepare_gateway_window(*desktop, app, *navigation, url, false,
                                                                            prepare_native_browser, false);
                    if (!prepared) return std::unexpected(prepared.error());
                }
                connection_app::point_gateway_connection(app, std::move(target));
                if (!navigation->retained && !navigation->pending_view) {
                    started = ++navigation->navigation_generation;
                }
            }
            tray_menu::refresh_tray_status(*desktop, status);
            return started;
        });
    if (!epoch) return std::unexpected(epoch.error());
    // The outer value is the step's success, the inner one the new generation: a counter at 4
    // becomes 5, and the monitor gets 5.
    if (*epoch) local_gateway_monitor::start_local_gateway_monitor(state, app, cli, **epoch);
    return status;
}

platform::Result<GatewayServiceStatus> show_main_window_state(DesktopState& state, const korvi::AppHandle& app,
                                                              bool force_local, std::uint64_t selection) {
    // Held until the function returns, across the main-thread steps it waits for; main-thread code
    // must therefore not block on this lock, or both sides would wait for each other.
    auto operation = state.gateway_operation_lock.lock_or(k_operation_lock_unavailable);
    if (!operation) return std::unexpected(operation.error());

    if (!force_local) {
        auto remote = remote_gateway::read_remote_gateway_config();
        if (!remote) return std::unexpected(remote.error());
        if (*remote)
            return remote_opening::navigate_main_window(state, app, std::move(**remote), false, selection,
                                                        std::nullopt);
        auto* desktop = &state;
        auto queue = app.try_state<GatewayOperationQueue>();
        auto stepped = main_thread_dispatch::run_on_main_thread_and_wait(app, [desktop, queue, selection] {
            auto navigation = desktop->navigation.lock();
            if (!queue) return;
            // A stale selection starts no epoch, by design.
            (void)gateway_operation_queue::with_current_selection(
                *queue, selection, [&] { connection_view::start_navigation_epoch(*navigation); });
        });
        if (!stepped) return std::unexpected(stepped.error());
    }

    auto cli = desktop_state::with_cli_lock(state);
    // Forcing local with a CLI present stops the tunnel and skips the settings checks; without a
    // CLI it goes through the same checks as an ordinary call.
    if (force_local && cli) {
        state.ssh_tunnel.stop_ssh_tunnel();
    } else {
        auto settings = gateway_config::config_has_gateway_settings();
        if (!settings) return std::unexpected(settings.error());
        if (!*settings && cli) {
            auto status =
                make_state_notice("unconfigured", "Setup required", "Choose where your Zentrova Gateway should run.");
            tray_menu::refresh_tray_status(state, status);
            return status;
        }
        // The CLI lookup can fail for reasons other than a missing CLI; those are returned as
        // errors and do not lead to the install notice.
        if (!cli && !cli.error().is(desktop_state::k_cli_not_found)) return platform::fail(cli.error().message);
        // With neither settings nor a CLI just the tray changes; with settings but no CLI the
        // notice below also loads a page.
        if (!*settings) {
            auto status = make_state_notice("missingCli", "CLI required", "Install the Zentrova CLI to continue.");
            tray_menu::refresh_tray_status(state, status);
            return status;
        }
        if (!cli) return show_missing_cli_state(state, app, std::nullopt, force_local, std::nullopt);
    }

    // `cli` holds a value here: the branches without one have all returned.
    auto service = cli_service::gateway_service_status(*cli);
    if (!service) return std::unexpected(service.error());
    if (service->reachable) {
        auto dashboard = cli_service::load_local_dashboard(*cli, *service);
        if (!dashboard) return std::unexpected(dashboard.error());
        return open_local_dashboard(state, app, *cli, std::move(*dashboard), false);
    }
    const std::string_view mode = service->phase == "stopped" ? "stopped" : "reconnecting";
    auto shown = show_app_page(state, app, url_helpers::append_mode_query(state, mode), false, std::nullopt, false);
    if (!shown) return std::unexpected(shown.error());
    // A page step that answered false is no failure: the tray still gets the status, and the check
    // below decides separately about the monitor.
    tray_menu::refresh_tray_status(state, *service);
    std::optional<std::uint64_t> epoch;
    {
        auto navigation = state.navigation.lock();
        if (!navigation->pending_view && !navigation->retained) epoch = ++navigation->navigation_generation;
    }
    if (epoch) local_gateway_monitor::start_local_gateway_monitor(state, app, *cli, *epoch);
    return *service;
}

// The key stays the original URL even when a separate connection URL is used: url A with
// connection_url B gives key A and url B, while an empty connection_url leaves the URL that `from`
// set.
gateway_target::GatewayTarget local_gateway_target(const cli_service::GatewayTarget& target) {
    auto converted = gateway_target::GatewayTarget::from(target.url, target.token, target.password,
                                                         target.tls_fingerprint, target.remote);
    converted.key = target.url;
    if (!target.connection_url.empty()) converted.url = target.connection_url;
    return converted;
}

}  // namespace zentrova_desktop::main_window_status
