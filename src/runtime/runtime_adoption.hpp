// The work behind the tray's "Use bundled runtime…": it stages the packaged
// runtime, reads what the local Gateway service runs now, and asks the user
// to confirm the switch. It never waits for the user: every message and the
// question itself are posted to the main thread, and the confirmed switch is
// the application core's queued adoption operation, which hands the request
// to adopt_bundled_runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::runtime_adoption {

using cli_location::LocalCli;
using runtime_selection::BundledRuntime;

// What a confirmed prompt carries to the adoption operation.
struct AdoptionRequest {
    std::string prompt;
    LocalCli cli;          // the CLI in use
    LocalCli runtime_cli;  // the same CLI bound to the runtime
    BundledRuntime runtime;
    nlohmann::json status;  // the deep status the prompt was built from
};

// What the prompt needs of the application core. One host lives for the
// whole run of a prompt (the application handle the tray handler gives the
// worker thread); its methods are called from that thread.
class AdoptionHost {
public:
    virtual ~AdoptionHost() = default;
    // The app has begun to quit.
    virtual bool quitting() const = 0;
    // True when the configuration selects a remote Gateway. The default reads
    // the configuration file.
    virtual platform::Result<bool> remote_gateway_selected();
    // The cached CLI, or a fresh lookup (the CLI cache of DesktopState).
    virtual cli_location::CliResult<LocalCli> cached_local_cli() = 0;
    // Stages the packaged runtime this app carries (the app resolves its
    // resource directory).
    virtual platform::Result<BundledRuntime> stage_bundled_runtime() = 0;
    // Posts a "Use bundled runtime" message dialog to the main thread and
    // returns at once.
    virtual void show_bundled_runtime_dialog(std::string message) = 0;
    // Posts the confirmation dialog; on confirmation the host queues its
    // adoption operation with the request. Returns at once.
    virtual void ask_bundled_runtime_adoption(AdoptionRequest request) = 0;
};

inline constexpr std::string_view k_select_local_text = "Select the local Gateway before changing its runtime.";

// "JIT", "AOT (experimental)", or "Unavailable" for a build without a runtime.
std::string_view runtime_flavor_label(std::optional<runtime_selection::RuntimeFlavor> flavor) noexcept;
std::string adoption_prompt_text(std::string_view current_runtime, std::string_view flavor_label);

// The body of the prompt's worker thread; its outcome is a dialog.
void refresh_bundled_runtime_status(AdoptionHost& host);

}  // namespace zentrova_desktop::runtime_adoption
