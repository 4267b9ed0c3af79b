// Work that other parts of the program run on the blocking pool because it
// waits on locks, on the credential store or on child processes: reading the
// selected saved Gateway, switching desktop sharing for the dashboard's device settings, and running setup
// commands on behalf of the dashboard document that asked for them.
//
// Never call these on the main thread or on an async run-time worker. A
// managed state that is missing is a fatal programming error in all of them.
//
// The Gateway connection target these tasks feed is built by
// gateway_target::GatewayTarget::from and cli_service::make_gateway_target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvi/app.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace zentrova_desktop {
class DesktopState;
}
namespace zentrova_desktop::desktop_node {
class DesktopNode;
}

namespace zentrova_desktop::blocking_tasks {

inline constexpr std::string_view k_authority_unavailable = "Desktop document authority is unavailable.";
inline constexpr std::string_view k_document_changed = "The desktop settings document changed.";
inline constexpr std::string_view k_quitting = "Zentrova is quitting.";

// The bridged dashboard document a request came from, by its generation;
// none for work that no document asked for.
using DocumentScope = std::optional<std::uint64_t>;

// The child's exit status with everything it wrote to standard output and
// standard error. A non-zero exit is not an error here; the caller judges.
using CommandOutput = platform::process::CapturedOutput;

// The selected saved Gateway's id (none when no Gateway is selected), from
// the store that the Gateway windows registry holds, or the store's error.
platform::Result<std::optional<std::string>> read_selected_gateway_id(const korvi::AppHandle& app);

// Turns desktop sharing on or off for the device-settings request of the
// bridged document of `document_generation`: the document-authority check's
// error, or what the desktop node answers. The check runs before the change
// and again after it, with the bridge lock released in between, so the page
// hooks that take it never wait for the credential store's write; a
// document replaced meanwhile makes the answer "The desktop settings
// document changed." (the change itself stays made).
platform::Result<void> set_desktop_sharing_for_document(const korvi::AppHandle& app, std::uint64_t document_generation,
                                                        bool on);
platform::Result<void> set_desktop_sharing_for_document(native_browser_bridge::NativeBrowserBridgeState& bridge,
                                                        desktop_node::DesktopNode& node,
                                                        std::uint64_t document_generation, bool on);

// The document-authority check for a short operation: it runs under the
// bridge lock only while the bridge holds a ready document of
// `document_generation`, so that document cannot change meanwhile. Answers
// "Desktop document authority is unavailable." for a poisoned bridge lock and
// "The desktop settings document changed." for any other document; the
// operation does not run then. The operation must not take the bridge lock.
platform::Result<void> with_document_authority(native_browser_bridge::NativeBrowserBridgeState& bridge,
                                               std::uint64_t document_generation,
                                               const std::function<platform::Result<void>()>& operation);

// Runs the command unless the program is quitting ("Zentrova is quitting.",
// and nothing starts): standard input closed, standard output and standard
// error captured unless the command sends them elsewhere, waiting until the
// child exits. A start or wait that fails answers the operating system's
// error text.
platform::Result<CommandOutput> run_setup_command(const korvi::AppHandle& app, const platform::process::Command& command);
platform::Result<CommandOutput> run_setup_command(DesktopState& desktop, const platform::process::Command& command);

// Without a scope, run_setup_command. With one, the command starts only when
// the document-authority check passes, and its answer counts only when the
// check still passes after the child has exited. The bridge lock is not held
// while the child runs, so the page hooks that take it on the main thread
// never wait for a setup command; a document replaced during the run makes
// the answer "The desktop settings document changed.".
platform::Result<CommandOutput> run_setup_command_for_document(const korvi::AppHandle& app, DocumentScope scope,
                                                               const platform::process::Command& command);
platform::Result<CommandOutput> run_setup_command_for_document(
    DesktopState& desktop, native_browser_bridge::NativeBrowserBridgeState& bridge, DocumentScope scope,
    const platform::process::Command& command);

// Whether setup work is still wanted: never once quitting; with a scope,
// only while the main window still shows the bridged document of it.
bool setup_may_continue(const korvi::AppHandle& app, DocumentScope scope);

// The two callbacks that the Chrome setup hands to the CLI runners, each
// holding the app handle and the scope.
using SetupCommandRunner = std::function<platform::Result<CommandOutput>(const platform::process::Command&)>;
using SetupContinuation = std::function<bool()>;
SetupCommandRunner setup_command_runner(korvi::AppHandle app, DocumentScope scope);
SetupContinuation setup_continuation(korvi::AppHandle app, DocumentScope scope);

}  // namespace zentrova_desktop::blocking_tasks
