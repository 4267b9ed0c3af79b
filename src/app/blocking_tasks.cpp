#include "app/blocking_tasks.hpp"

#include <utility>

#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"

namespace zentrova_desktop::blocking_tasks {

namespace {

using native_browser_bridge::BridgeFields;
using native_browser_bridge::NativeBrowserBridgeState;
using platform::process::Command;

bool serves_document(const BridgeFields& fields, std::uint64_t document_generation) {
    return fields.document && fields.ready && fields.document_generation == document_generation;
}

// The bridged document as the check saw it: its generation and its token,
// which is new for every document the bridge takes on.
struct DocumentSeen {
    std::uint64_t generation = 0;
    std::string token;
};

// The document when the bridge still serves the one of that generation (and,
// on a second look, the same token), with the check's error otherwise. The
// lock is released before this answers.
platform::Result<DocumentSeen> current_document(NativeBrowserBridgeState& bridge, std::uint64_t document_generation,
                                                const DocumentSeen* before = nullptr) {
    auto fields = bridge.fields.lock_or(k_authority_unavailable);
    if (!fields) return std::unexpected(fields.error());
    const BridgeFields& now = **fields;
    if (!serves_document(now, document_generation) || (before && now.document->token != before->token)) {
        return platform::fail(std::string(k_document_changed));
    }
    return DocumentSeen{now.document_generation, now.document->token};
}

}  // namespace

platform::Result<std::optional<std::string>> read_selected_gateway_id(const korvi::AppHandle& app) {
    const auto windows = app.state<gateway_windows::GatewayWindows>();
    return windows->store->selected_saved_gateway_id();
}

platform::Result<void> set_desktop_sharing_for_document(const korvi::AppHandle& app, std::uint64_t document_generation,
                                                        bool on) {
    const auto bridge = app.state<NativeBrowserBridgeState>();
    const auto node = app.state<desktop_node::DesktopNode>();
    return set_desktop_sharing_for_document(*bridge, *node, document_generation, on);
}

platform::Result<void> set_desktop_sharing_for_document(NativeBrowserBridgeState& bridge, desktop_node::DesktopNode& node,
                                                        std::uint64_t document_generation, bool on) {
    // The preference is written to the credential store, which can keep the
    // write waiting (a locked keyring asks the user first). The main
    // window's page hooks and the run time's device-settings answers take
    // the bridge lock, so it is not held across the write: the document is
    // checked before and again after it, and since the generation only moves
    // on, the same generation and token mean the same document throughout.
    auto before = current_document(bridge, document_generation);
    if (!before) return std::unexpected(before.error());
    auto changed = desktop_node::set_desktop_sharing(node, on);
    if (!changed) return changed;
    if (auto after = current_document(bridge, document_generation, &*before); !after) {
        return std::unexpected(after.error());
    }
    return {};
}

platform::Result<void> with_document_authority(NativeBrowserBridgeState& bridge, std::uint64_t document_generation,
                                               const std::function<platform::Result<void>()>& operation) {
    auto fields = bridge.fields.lock_or(k_authority_unavailable);
    if (!fields) return std::unexpected(fields.error());
    if (!serves_document(**fields, document_generation)) return platform::fail(std::string(k_document_changed));
    return operation();
}

platform::Result<CommandOutput> run_setup_command(const korvi::AppHandle& app, const Command& command) {
    const auto desktop = app.state<DesktopState>();
    return run_setup_command(*desktop, command);
}

platform::Result<CommandOutput> run_setup_command(DesktopState& desktop, const Command& command) {
    if (desktop.quitting.load()) return platform::fail(std::string(k_quitting));
    Command closed_input = command;
    closed_input.stdin_mode = platform::process::Stdio::null_device;
    auto output = platform::process::run_captured(closed_input);
    if (!output) return platform::fail(output.error().message);
    return std::move(*output);
}

platform::Result<CommandOutput> run_setup_command_for_document(const korvi::AppHandle& app, DocumentScope scope,
                                                               const Command& command) {
    const auto desktop = app.state<DesktopState>();
    if (!scope) return run_setup_command(*desktop, command);
    const auto bridge = app.state<NativeBrowserBridgeState>();
    return run_setup_command_for_document(*desktop, *bridge, scope, command);
}

platform::Result<CommandOutput> run_setup_command_for_document(DesktopState& desktop, NativeBrowserBridgeState& bridge,
                                                               DocumentScope scope, const Command& command) {
    if (!scope) return run_setup_command(desktop, command);
    // Holding the bridge lock while the child runs would stall every page
    // hook of the main window that takes it, and so the window, for as long
    // as the command takes. The document is checked before the start and
    // again after the exit instead; the generation only ever moves on, so
    // the same generation and token then mean the same document throughout.
    auto before = current_document(bridge, *scope);
    if (!before) return std::unexpected(before.error());
    auto output = run_setup_command(desktop, command);
    if (!output) return output;
    if (auto after = current_document(bridge, *scope, &*before); !after) return std::unexpected(after.error());
    return output;
}

bool setup_may_continue(const korvi::AppHandle& app, DocumentScope scope) {
    const auto desktop = app.state<DesktopState>();
    if (desktop->quitting.load()) return false;
    if (!scope) return true;
    return native_browser_bridge::native_browser_document_is_current(app, *scope);
}

SetupCommandRunner setup_command_runner(korvi::AppHandle app, DocumentScope scope) {
    return [app = std::move(app), scope](const Command& command) {
        return run_setup_command_for_document(app, scope, command);
    };
}

SetupContinuation setup_continuation(korvi::AppHandle app, DocumentScope scope) {
    return [app = std::move(app), scope] { return setup_may_continue(app, scope); };
}

}  // namespace zentrova_desktop::blocking_tasks
