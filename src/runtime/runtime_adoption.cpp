/*
 * Walks through a chain of checks and ends in exactly one dialog: the first failure shows its
 * message, and only a complete chain asks the question. The one silent exit is an app that is
 * quitting. All contact with the application goes through AdoptionHost, and the values gathered on
 * the way are handed over in an AdoptionRequest.
 */
#include "runtime/runtime_adoption.hpp"

#include "profiles/remote_gateway.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_status.hpp"

namespace zentrova_desktop::runtime_adoption {

platform::Result<bool> AdoptionHost::remote_gateway_selected() {
    auto summary = remote_gateway::read_remote_gateway_summary();
    // A read failure stays an error and is not taken for "no remote Gateway", so the chain stops
    // on it.
    if (!summary) return std::unexpected(summary.error());
    return summary->has_value();
}

std::string_view runtime_flavor_label(std::optional<runtime_selection::RuntimeFlavor> flavor) noexcept {
    if (!flavor) return "Unavailable";
    return *flavor == runtime_selection::RuntimeFlavor::aot ? "AOT (experimental)" : "JIT";
}

std::string adoption_prompt_text(std::string_view current_runtime, std::string_view flavor_label) {
    return "Current runtime: " + std::string(current_runtime) + "\n\nUse this app's bundled " +
           std::string(flavor_label) +
           " runtime for the Gateway? This reinstalls and restarts the service. Future app updates will ask you to "
           "choose this action again.";
}

void refresh_bundled_runtime_status(AdoptionHost& host) {
    if (host.quitting()) return;
    // The remote test comes before the CLI lookup and the staging, so a remote selection costs
    // neither.
    auto remote = host.remote_gateway_selected();
    if (!remote) return host.show_bundled_runtime_dialog(remote.error().message);
    if (*remote) return host.show_bundled_runtime_dialog(std::string(k_select_local_text));
    auto cli = host.cached_local_cli();
    if (!cli) return host.show_bundled_runtime_dialog(cli.error().text());
    auto runtime = host.stage_bundled_runtime();
    if (!runtime) return host.show_bundled_runtime_dialog(runtime.error().message);
    auto runtime_cli = cli_launcher::select_bundled_runtime(*cli, *runtime);
    if (!runtime_cli) return host.show_bundled_runtime_dialog(runtime_cli.error().message);
    auto status = runtime_status::gateway_runtime_status(*runtime_cli, false);
    if (!status) return host.show_bundled_runtime_dialog(status.error().message);
    // The texts are built first because the call below moves the status and the runtime into the
    // request.
    const std::string current = runtime_status::describe_service_runtime(*status);
    std::string prompt = adoption_prompt_text(current, runtime_flavor_label(packaged_runtime::embedded_runtime_flavor()));
    host.ask_bundled_runtime_adoption(
        AdoptionRequest{std::move(prompt), *cli, std::move(*runtime_cli), std::move(*runtime), std::move(*status)});
}

}  // namespace zentrova_desktop::runtime_adoption
