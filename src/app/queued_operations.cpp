/*
 * Carries out the operations that choose, refresh or open a Gateway in the main window, and
 * decides whether a selection should go on into the automatic first-run setup. A selection takes
 * that decision first, shows the current state and then may install or refresh; a refresh may
 * itself turn into an install. The three remote openings hold the gateway operation lock until
 * they return. Selection and refresh do not take it here, and an install they start takes it
 * itself.
 */
#include "app/queued_operations.hpp"

#include "context/app_context.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "main_window/remote_opening.hpp"
#include "native_browser/native_browser.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "runtime/packaged_runtime.hpp"

namespace zentrova_desktop::queued_operations {

// The setup applies when there is neither a config file nor a saved gateway. A check that fails
// gives its error text instead of a yes or no, so an unreadable config is not mistaken for a
// missing one and set up afresh.
FirstRunDecision decide_first_run_setup(const korvi::AppHandle& app) {
    auto exists = gateway_config::config_exists();
    if (!exists) return exists.error().message;
    if (*exists) return false;
    auto windows = app.try_state<gateway_windows::GatewayWindows>();
    // Without the gateway windows service there is no list of saved gateways to ask, and the
    // missing config alone decides.
    if (!windows) return true;
    auto saved = gateway_windows::has_saved_gateways(*windows);
    if (!saved) return saved.error().message;
    return !*saved;
}

// Version "0.1.0" without a packaged runtime gives dev; "0.1.0" with one, or "0.1.1" either way,
// gives stable. The runtime has to be considered because the install refuses every channel but
// stable when one is embedded.
cli_installer::InstallChannel first_run_install_channel(std::string_view app_version, bool has_packaged_runtime) {
    if (app_version == "0.1.0" && !has_packaged_runtime) return cli_installer::InstallChannel::dev;
    return cli_installer::InstallChannel::stable;
}

OperationAnswer complete_first_run(DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection,
                                   cli_service::GatewayServiceStatus status, const FirstRunDecision& decision) {
    // In any other phase the status goes back untouched, even if the decision holds an error, so a
    // failed check is not reported for a Gateway that is already set up.
    if (status.phase != "missingCli" && status.phase != "unconfigured") return status;
    if (const auto* error = std::get_if<std::string>(&decision)) {
        status.setup_error = *error;
        return status;
    }
    // The text alternative has returned above, so this get cannot throw.
    if (!std::get<bool>(decision)) return status;
    // With no CLI the setup installs one; with a CLI but no configuration it refreshes, which
    // still ends in an install if the service is neither installed nor reachable. The final true
    // marks both as first-run work, and an install keeps it as the navigation's onboarding flag.
    OperationAnswer setup = status.phase == "missingCli"
                                ? run_install_operation(state, app,
                                                        first_run_install_channel(
                                                            app.context().version,
                                                            packaged_runtime::embedded_runtime_flavor().has_value()),
                                                        selection, true)
                                : run_refresh_operation(state, app, selection, true);
    // A failed setup does not fail the selection: the status from before the setup is answered,
    // with the reason in setup_error.
    if (setup) return setup;
    status.setup_error = setup.error().message;
    return status;
}

OperationAnswer run_select_gateway_operation(DesktopState& state, const korvi::AppHandle& app,
                                             std::uint64_t selection) {
    // Taken before the state is shown, so the answer describes the machine as this operation found
    // it.
    const auto decision = decide_first_run_setup(app);
    auto shown = main_window_status::show_main_window_state(state, app, false, selection);
    if (shown) return complete_first_run(state, app, selection, std::move(*shown), decision);
    // The local state could not be shown. With a remote gateway configured the failure becomes its
    // error page; without one it goes back to the caller. If the summary cannot be read either,
    // that error replaces the first.
    auto summary = remote_gateway::read_remote_gateway_summary();
    if (!summary) return std::unexpected(summary.error());
    if (*summary)
        return main_window_status::show_remote_error(state, app, shown.error().message, selection, std::nullopt);
    return std::unexpected(shown.error());
}

OperationAnswer run_refresh_operation(DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection,
                                      bool first_run_setup) {
    // A plain pointer is enough because the worker waits for the step to finish, so the state
    // outlives it.
    auto* desktop = &state;
    auto stepped = main_thread_dispatch::run_on_main_thread_and_wait(app, [desktop, app]() -> platform::Result<void> {
        // A new epoch starts even if the page then stays as it is, which ends the claim of work
        // bound to the old one. The lock is a temporary released at the end of this statement, so
        // it is not held while the page loads.
        connection_view::start_navigation_epoch(*desktop->navigation.lock());
        auto window = main_window::main_webview_window(app);
        if (!window) return std::unexpected(window.error());
        if (url_helpers::main_window_shows_app_page(*desktop, *window)) return {};
        const auto page = url_helpers::append_mode_query(*desktop, "reconnecting");
        // Reset only when the page is really about to be replaced, and before the load, so the new
        // page does not start on the old page's bridge.
        if (auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>()) {
            native_browser_bridge::reset_native_browser_bridge(*bridge, app);
        }
        auto loaded = gateway_windows::load_gateway_page(app, page, std::nullopt, 0, std::nullopt);
        if (!loaded) return std::unexpected(loaded.error());
        return {};
    });
    if (!stepped) return std::unexpected(stepped.error());

    // A missing CLI is no error at this point: the install check is skipped and the state call at
    // the end answers for it.
    auto cli = desktop_state::with_cli_lock(state);
    if (cli) {
        auto service = cli_service::gateway_service_status(*cli);
        if (!service) return std::unexpected(service.error());
        // Both must be false. A Gateway that is reachable but not installed as a service, perhaps
        // started by hand, is left alone, and so is one that is installed but stopped.
        if (!service->installed && !service->reachable) {
            return run_install_operation(state, app, cli_installer::InstallChannel::stable, selection, first_run_setup);
        }
    }
    return main_window_status::show_main_window_state(state, app, true, selection);
}

OperationAnswer run_connect_remote_operation(DesktopState& state, const korvi::AppHandle& app,
                                             remote_gateway::RemoteGatewayRequest request, std::uint64_t selection) {
    // Held until the function returns, so the error page is also shown before another operation
    // that takes this lock can begin.
    auto held = state.gateway_operation_lock.lock_or(main_window_status::k_operation_lock_unavailable);
    if (!held) return std::unexpected(held.error());
    auto opened = remote_opening::navigate_main_window(state, app, std::move(request), true, selection, std::nullopt);
    // The opening's failure is the answer; the error page only shows it, and
    // one that cannot be shown has nothing to add.
    if (!opened)
        (void)main_window_status::show_remote_error(state, app, opened.error().message, selection, std::nullopt);
    return opened;
}

OperationAnswer run_navigation_operation(DesktopState& state, const korvi::AppHandle& app,
                                         gateway_operation::NavigateOperation operation, std::uint64_t selection) {
    auto held = state.gateway_operation_lock.lock_or("Gateway operation is unavailable.");
    if (!held) return std::unexpected(held.error());
    // A failure is only answered here, with no error page, and the opening may go to the window
    // the operation names instead of the default.
    return remote_opening::navigate_main_window(state, app, std::move(operation.request), true, selection,
                                                std::move(operation.window));
}

OperationAnswer run_open_configured_gateway_operation(DesktopState& state, const korvi::AppHandle& app,
                                                      std::uint64_t selection) {
    auto held = state.gateway_operation_lock.lock();
    auto configured = remote_gateway::read_remote_gateway_config();
    // Two layers: the outer one says whether the config could be read, the inner one whether it
    // holds a remote.
    if (configured && *configured) {
        auto opened =
            remote_opening::navigate_main_window(state, app, std::move(**configured), false, selection, std::nullopt);
        if (opened) return opened;
        // The error page's own status becomes the answer, so this operation can succeed although
        // the opening failed; a connect request in the same case answers the failure.
        return main_window_status::show_remote_error(state, app, opened.error().message, selection, std::nullopt);
    }
    // Reached for an unreadable config and for an empty one; the read error is shown if there is
    // one, else the hint to edit the settings.
    const std::string text = !configured ? configured.error().message
                                         : std::string("No remote Gateway is saved. Edit the connection settings.");
    return main_window_status::show_remote_error(state, app, text, selection, std::nullopt);
}

}  // namespace zentrova_desktop::queued_operations
