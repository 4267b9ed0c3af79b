// The service and installation operations on the local Gateway: installing
// the CLI with the packaged runtime, moving an existing installation onto
// that runtime, and starting, stopping or restarting the service. The bodies
// declared in queued_operations.hpp run on the operation worker; this header
// adds what they share with the runtime flows and the adoption dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/queued_operations.hpp"
#include "core/app_callbacks.hpp"
#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "platform/error.hpp"
#include "runtime/cli_installer.hpp"
#include "runtime/cli_service.hpp"
#include "runtime/runtime_activation.hpp"
#include "runtime/runtime_adoption.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::service_operations {

inline constexpr std::string_view k_channel_refused_text =
    "This app installs its bundled Zentrova runtime. Beta and Development channels are unavailable; update the "
    "desktop app to change versions.";
inline constexpr std::string_view k_installer_lock_text = "Installer lock is unavailable.";
inline constexpr std::string_view k_launcher_unavailable_text =
    "The existing CLI launcher is unavailable. Repair it before installing a Gateway.";

// False once quitting has begun or a newer operation has been queued after
// the one that runs under `selection`. The runtime flows poll it between
// their steps.
bool operation_still_current(const DesktopState& state, const korvi::AppHandle& app, std::uint64_t selection);

// The answer handler of the "Use bundled runtime" confirmation: a confirmed
// answer queues the adoption (kind 6) without anyone waiting for it, unless
// the app is quitting; any other answer does nothing.
app_callbacks::RuntimeDialogAnswer adopt_runtime_dialog_callback(korvi::AppHandle app,
                                                                 gateway_operation::AdoptRuntimeOperation payload);

// Posts the confirmation for a staged adoption request to the main thread,
// answered by adopt_runtime_dialog_callback; returns at once.
void ask_bundled_runtime_adoption(const korvi::AppHandle& app, runtime_adoption::AdoptionRequest request);

// The runtime and installer services the bodies call, bound to the
// application by app_runtime_services; tests bind them to fixtures.
struct RuntimeServices {
    std::function<std::optional<runtime_selection::RuntimeFlavor>()> embedded_flavor;
    std::function<platform::Result<runtime_selection::BundledRuntime>()> stage_runtime;
    std::function<platform::Result<>(cli_installer::InstallChannel)> install_cli;
    runtime_activation::VerifyTiming verify_timing;
    cli_service::ReachabilityWait reachability;
};

// The packaged runtime compiled into the program, staged from the app's
// resource directory under the state directory, and the bundled installer
// whose progress goes to the window "main".
RuntimeServices app_runtime_services(const korvi::AppHandle& app);
cli_installer::InstallerHost app_installer_host(const korvi::AppHandle& app);

// `first_run_setup`: the install is the automatic first-run setup, so the
// first bridged dashboard after it opens on the onboarding page rather than
// the model-setup settings page.
queued_operations::OperationAnswer install(DesktopState& state, const korvi::AppHandle& app,
                                           cli_installer::InstallChannel channel, std::uint64_t selection,
                                           const RuntimeServices& services, bool first_run_setup = false);
queued_operations::OperationAnswer adopt_bundled_runtime(DesktopState& state, const korvi::AppHandle& app,
                                                         gateway_operation::AdoptRuntimeOperation operation,
                                                         std::uint64_t selection, const RuntimeServices& services);
queued_operations::OperationAnswer service_action(DesktopState& state, const korvi::AppHandle& app,
                                                  cli_records::GatewayAction action, const RuntimeServices& services);

}  // namespace zentrova_desktop::service_operations
