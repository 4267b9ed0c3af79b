/*
 * Installs the CLI, switches it to the bundled runtime, and runs service actions on the local
 * Gateway, then leads the main window to the matching page. Each of the three bodies holds the
 * gateway operation lock from its first change to its answer. Install and adoption stage the
 * packaged runtime, activate it, remember the CLI in the shared state and only then open the
 * dashboard. What they need from the application comes in through RuntimeServices, which the
 * queued bodies at the end fill in for each call. Adoption begins earlier, with a question whose
 * confirmed answer queues the operation.
 */
#include "app/service_operations.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "app/operation_host.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/connection_app.hpp"
#include "core/url_helpers.hpp"
#include "main_window/main_window_status.hpp"
#include "native_browser/chrome_setup.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime/packaged_runtime.hpp"
#include "tray/tray_menu.hpp"

namespace zentrova_desktop::service_operations {

namespace {

using cli_records::GatewayAction;
using platform::fail;
using queued_operations::OperationAnswer;
namespace gq = gateway_operation_queue;

bool override_variable_set() {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to an empty value still counts as set.
    const std::string name(cli_location::k_override_variable);
    return std::getenv(name.c_str()) != nullptr;
}

void remember_cli(DesktopState& state, const cli_location::LocalCli& cli) { desktop_state::install_cli(state, cli); }

packaged_runtime::ResourceResolver app_resources(const korvi::AppHandle& app) {
    // The handle is captured by copy because the resolver is stored and called after this function
    // has returned.
    return [app](std::string_view name) { return app.paths().resolve_resource(name); };
}

}  // namespace

// Handed to the activation as its test of whether to go on. It turns false when the program quits,
// when a newer selection has been made, and also when there is no queue to ask.
bool operation_still_current(const DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection) {
    if (state.quitting.load()) return false;
    auto queue = app.try_state<gq::GatewayOperationQueue>();
    return queue && gq::is_selection_current(*queue, selection);
}

// The callback keeps its own handle and payload, since the answer comes long after the caller has
// returned. Confirming only queues the adoption; the work runs later on the operation worker, so
// the dialog's thread is not held up.
app_callbacks::RuntimeDialogAnswer adopt_runtime_dialog_callback(korvi::AppHandle app,
                                                                 gateway_operation::AdoptRuntimeOperation payload) {
    return [app = std::move(app), payload = std::move(payload)](bool confirmed) {
        if (!confirmed) return;
        auto state = app.try_state<DesktopState>();
        // Checked when the answer arrives, not when the question is asked: the program may have
        // begun to quit while the dialog was open.
        if (!state || state->quitting.load()) return;
        auto queue = app.try_state<gq::GatewayOperationQueue>();
        // The user asked for the switch: say why it cannot start rather than
        // drop it.
        if (!queue) return operation_host::show_bundled_runtime_dialog(app, std::string(gq::k_queue_unavailable));
        if (auto queued = gq::enqueue_gateway_operation(*queue, payload); !queued)
            operation_host::show_bundled_runtime_dialog(app, queued.error().message);
    };
}

void ask_bundled_runtime_adoption(const korvi::AppHandle& app, runtime_adoption::AdoptionRequest request) {
    // The CLI and status the question was based on travel with the answer into the queued
    // operation. The prompt is a separate member, so it is still whole when it is moved below.
    auto answer = adopt_runtime_dialog_callback(
        app, gateway_operation::AdoptRuntimeOperation{std::move(request.cli), std::move(request.status)});
    // Refused only once the main loop is gone: nobody is left to answer.
    (void)app.main_thread().post(app_callbacks::runtime_confirmation_dialog(app, std::move(request.prompt),
                                                                            std::move(answer)));
}

// Gives the installer its view of the application as callbacks. Each holds its own copy of the
// handle and looks up paths or resources when called, so the host may outlive this function's
// argument.
cli_installer::InstallerHost app_installer_host(const korvi::AppHandle& app) {
    cli_installer::InstallerHost host;
    host.app_version = app.context().version;
    host.resolve_resource = app_resources(app);
    // Answers success each time, so an event cannot stop an installation. The conversion to plain
    // json gives up the insertion order of the keys, which it keeps sorted by name.
    host.emit_to_main = [app](std::string_view event, const nlohmann::ordered_json& payload) -> platform::Result<> {
        app.emit_to(app_context::main_window_label, event, nlohmann::json(payload));
        return {};
    };
    host.embedded_runtime = [app](const std::filesystem::path& prefix) {
        return packaged_runtime::embedded_runtime_for_installer(app_resources(app), prefix);
    };
    host.data_dir = [app] { return app.paths().app_data_dir(); };
    return host;
}

// Fills in the steps that depend on the application. Reachability and verify timing are not set
// here and keep the defaults of RuntimeServices.
RuntimeServices app_runtime_services(const korvi::AppHandle& app) {
    RuntimeServices services;
    services.embedded_flavor = [] { return packaged_runtime::embedded_runtime_flavor(); };
    services.stage_runtime = [app] {
        return packaged_runtime::stage_embedded_runtime(app_resources(app));
    };
    services.install_cli = [app](cli_installer::InstallChannel channel) {
        return cli_installer::install_cli_from_channel(app_installer_host(app), channel, false);
    };
    return services;
}

// An existing CLI that works is kept: the lookup succeeds, nothing is installed, the channel goes
// unused and the work continues at the activation. Only a complete absence leads to a new
// installation.
OperationAnswer install(DesktopState& state, const korvi::AppHandle& app, cli_installer::InstallChannel channel,
                        std::uint64_t selection, const RuntimeServices& services, bool first_run_setup) {
    // Refused before anything is locked or written: the packaged runtime
    // decides the version.
    if (channel != cli_installer::InstallChannel::stable && services.embedded_flavor())
        return fail(std::string(k_channel_refused_text));
    auto held = state.gateway_operation_lock.lock_or(k_installer_lock_text);
    if (!held) return std::unexpected(held.error());

    // Staged before the CLI is looked up, so a runtime that cannot be prepared ends the operation
    // before a CLI is installed that would need it.
    auto runtime = services.stage_runtime();
    if (!runtime) return std::unexpected(runtime.error());

    auto found = cli_location::find_cli();
    if (!found) {
        // A CLI the user or an earlier installation put in place (the
        // override variable's program, or the managed launcher) that cannot
        // run must be repaired by hand, whether the lookup found it broken or
        // not at all: installing over it would hide the fault.
        const bool not_found = found.error().kind == cli_location::CliError::Kind::NotFound;
        // Reads the error through a reference to `found`, so it may be called only until `found`
        // is assigned again after the installation.
        const auto lookup_failure = [&] { return fail(found.error().text()); };
        // Asked before the state directory, so a failed lookup with the variable set gives this
        // text even where the directory cannot be determined.
        if (override_variable_set()) return fail(std::string(k_launcher_unavailable_text));
        auto state_dir = gateway_config::default_state_dir();
        // If the lookup met a broken CLI, its text says more than a directory error and wins; if
        // it simply found none, the directory error is the one worth reporting. The launcher check
        // below chooses in the same way.
        if (!state_dir) return not_found ? OperationAnswer(std::unexpected(state_dir.error())) : lookup_failure();
        auto absent = cli_installer::inspect_cli_launcher(*state_dir);
        if (!absent) return not_found ? OperationAnswer(std::unexpected(absent.error())) : lookup_failure();
        if (!*absent) return fail(std::string(k_launcher_unavailable_text));
        // Past this line the lookup found nothing, the variable is unset and no launcher exists,
        // which is the one combination that may be installed over.
        if (!not_found) return lookup_failure();

        if (auto installed = services.install_cli(channel); !installed) return std::unexpected(installed.error());
        // Success from the installer is not taken as proof: the CLI must now be found by the same
        // lookup as before, or the operation ends here.
        found = cli_location::find_cli();
        if (!found) {
            // Stays empty if the CLI is still not found, so the description gets a text only when
            // the lookup has a more specific fault to tell.
            std::optional<std::string> error;
            if (found.error().kind != cli_location::CliError::Kind::NotFound) error = found.error().text();
            return fail(main_window_status::describe_cli_error(error));
        }
        // Done just for a CLI installed by this call; one that was there before keeps its launcher
        // at this step.
        if (auto switched = cli_launcher::switch_cli_launcher(*found, *runtime, cli_launcher::LauncherPurpose::gateway);
            !switched)
            return std::unexpected(switched.error());
    }
    const cli_location::LocalCli cli = *found;

    // The callback holds plain pointers to the caller's state and handle, so it must not be kept
    // beyond this call.
    const auto* desktop = &state;
    const korvi::AppHandle* handle = &app;
    auto still_current = [desktop, handle, selection] { return operation_still_current(*desktop, *handle, selection); };
    if (auto activated = runtime_activation::activate_bundled_runtime(cli, *runtime, still_current, services.verify_timing);
        !activated)
        return std::unexpected(activated.error());

    // Comes after the activation, so one that fails or is overtaken by a newer selection leaves
    // the remembered CLI as it was.
    remember_cli(state, cli);
    chrome_setup::schedule_chrome_setup(state, app, cli, false);

    {
        // The block frees the navigation lock before the service is asked and the dashboard
        // opened. The flags have to be set by then, because that opening is the first one they are
        // meant for.
        auto navigation = state.navigation.lock_or("navigation");
        if (!navigation)
            return fail("Zentrova is installed, but preparing the window failed: the navigation lock is unavailable.");
        // The first bridged dashboard after the install hands over to the
        // Gateway's own first-run page.
        (*navigation)->first_run = true;
        (*navigation)->onboarding = first_run_setup;
    }

    // From here on a failure undoes nothing: the CLI stays installed and remembered, and each text
    // says so before it gives the reason.
    auto status = cli_service::gateway_service_status(cli);
    if (!status) return fail("Zentrova is installed, but connecting to the Gateway failed: " + status.error().message);
    // The status is moved into the dashboard and must not be read afterwards.
    auto dashboard = cli_service::load_local_dashboard(cli, std::move(*status));
    if (!dashboard)
        return fail("Zentrova is installed, but connecting to the Gateway failed: " + dashboard.error().message);
    auto opened = main_window_status::open_local_dashboard(state, app, cli, std::move(*dashboard), false);
    if (!opened) return fail("Zentrova is installed, but opening it failed: " + opened.error().message);
    return opened;
}

OperationAnswer adopt_bundled_runtime(DesktopState& state, const korvi::AppHandle& app,
                                      gateway_operation::AdoptRuntimeOperation operation, std::uint64_t selection,
                                      const RuntimeServices& services) {
    auto held = state.gateway_operation_lock.lock_or(main_window_status::k_operation_lock_unavailable);
    if (!held) return std::unexpected(held.error());

    // Read again under the lock, because a remote gateway may have been selected between the
    // question and this operation. The refusal comes before the staging, so it leaves nothing
    // behind.
    auto remote = remote_gateway::read_remote_gateway_summary();
    if (!remote) return std::unexpected(remote.error());
    if (*remote) return fail(std::string(runtime_adoption::k_select_local_text));

    auto runtime = services.stage_runtime();
    if (!runtime) return std::unexpected(runtime.error());

    const auto* desktop = &state;
    const korvi::AppHandle* handle = &app;
    auto still_current = [desktop, handle, selection] { return operation_still_current(*desktop, *handle, selection); };
    // Gets the status captured for the question, not a fresh one, together with the test that lets
    // a quit or a newer selection end the adoption.
    if (auto adopted = runtime_activation::adopt_bundled_runtime(operation.cli, *runtime, operation.captured,
                                                                 still_current, services.verify_timing);
        !adopted)
        return std::unexpected(adopted.error());

    // The selection answers the CLI to use from now on. That one is remembered and asked for the
    // status, while operation.cli served only up to this point.
    auto cli = cli_launcher::select_bundled_runtime(operation.cli, *runtime);
    if (!cli) return std::unexpected(cli.error());
    remember_cli(state, *cli);

    // Asked afresh, since the captured status dates from before the switch.
    auto status = cli_service::gateway_service_status(*cli);
    if (!status) return std::unexpected(status.error());
    auto dashboard = cli_service::load_local_dashboard(*cli, std::move(*status));
    if (!dashboard) return std::unexpected(dashboard.error());
    return main_window_status::open_local_dashboard(state, app, *cli, std::move(*dashboard), true);
}

// Stop ends on the "stopped" page with the connection cleared; every other action ends on the
// dashboard. The selection generation is not consulted, so once begun the action runs to its end.
OperationAnswer service_action(DesktopState& state, const korvi::AppHandle& app, GatewayAction action,
                               const RuntimeServices& services) {
    auto held = state.gateway_operation_lock.lock_or(main_window_status::k_operation_lock_unavailable);
    if (!held) return std::unexpected(held.error());
    // Work bound to the running epoch, the local-Gateway monitor among it,
    // must not bring the dashboard back while the service goes down.
    if (action == GatewayAction::stop) desktop_state::supersede_navigation(state);

    // Unlike a refresh, an action cannot go on without a CLI, as there would be nothing to run it
    // with.
    auto cli = desktop_state::with_cli_lock(state);
    if (!cli) return fail(cli.error().message);

    auto status = cli_service::run_gateway_action(*cli, action, services.reachability);
    if (!status) return std::unexpected(status.error());

    if (action == GatewayAction::stop) {
        // The connection is cleared before the page changes, so it no longer points at the stopped
        // Gateway when the user sees the page. The tray follows last, and is not refreshed here if
        // the page could not be shown.
        connection_app::point_gateway_connection(app, std::nullopt);
        auto shown = main_window_status::show_app_page(state, app, url_helpers::append_mode_query(state, "stopped"),
                                                       false, std::nullopt, false);
        if (!shown) return std::unexpected(shown.error());
        tray_menu::refresh_tray_status(state, *status);
        return status;
    }
    auto dashboard = cli_service::load_local_dashboard(*cli, std::move(*status));
    if (!dashboard) return std::unexpected(dashboard.error());
    return main_window_status::open_local_dashboard(state, app, *cli, std::move(*dashboard), false);
}

}  // namespace zentrova_desktop::service_operations

// The service bodies that queued_operations.hpp declares for the operation
// host, on the runtime services of the application.
namespace zentrova_desktop::queued_operations {

// The services are built anew for each call and live until the body returns, which covers the
// reference the body takes to them.
OperationAnswer run_install_operation(DesktopState& state, const korvi::AppHandle& app,
                                      cli_installer::InstallChannel channel, std::uint64_t selection,
                                      bool first_run_setup) {
    return service_operations::install(state, app, channel, selection, service_operations::app_runtime_services(app),
                                       first_run_setup);
}

OperationAnswer run_adopt_bundled_runtime_operation(DesktopState& state, const korvi::AppHandle& app,
                                                    gateway_operation::AdoptRuntimeOperation operation,
                                                    std::uint64_t selection) {
    return service_operations::adopt_bundled_runtime(state, app, std::move(operation), selection,
                                                     service_operations::app_runtime_services(app));
}

OperationAnswer run_gateway_service_action(DesktopState& state, const korvi::AppHandle& app,
                                           cli_records::GatewayAction action) {
    return service_operations::service_action(state, app, action, service_operations::app_runtime_services(app));
}

}  // namespace zentrova_desktop::queued_operations
