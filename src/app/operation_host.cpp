/*
 * Runs each queued gateway operation by handing it to the body that carries it out, and brings
 * failures that nobody waits for in front of the user. The operation is a variant, so the type it
 * holds picks the body, and that body's answer goes back to the queue unchanged. The bodies share
 * the one DesktopState that the app manages. The error dialog is posted to the main thread, so its
 * caller goes on before the user has seen it.
 */
#include "app/operation_host.hpp"

#include "app/queued_operations.hpp"
#include "core/desktop_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/services/dialogs.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"

namespace zentrova_desktop::operation_host {

// The operation arrives by value, which lets a branch move a request or a whole payload into its
// body instead of copying it. The app must manage a DesktopState before this runs, because the
// lookup here is used without a check.
gateway_operation_queue::OperationResult DesktopOperationHost::run(gateway_operation::GatewayOperation operation,
                                                                   std::optional<std::uint64_t> selection) {
    auto state = m_app.state<DesktopState>();
    // The bodies take a plain number, so an operation queued without a selection runs as
    // generation 0.
    const auto generation = selection.value_or(0);
    return std::visit(
        [&](auto& payload) -> gateway_operation_queue::OperationResult {
            using Kind = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Kind, gateway_operation::SelectOperation>) {
                return queued_operations::run_select_gateway_operation(*state, m_app, generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::RefreshOperation>) {
                return queued_operations::run_refresh_operation(*state, m_app, generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::ConnectRemoteOperation>) {
                return queued_operations::run_connect_remote_operation(*state, m_app, std::move(payload.request),
                                                                       generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::NavigateOperation>) {
                // The whole payload is moved, not just its request, because this body also needs
                // the window that the payload names.
                return queued_operations::run_navigation_operation(*state, m_app, std::move(payload), generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::OpenConfiguredOperation>) {
                return queued_operations::run_open_configured_gateway_operation(*state, m_app, generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::InstallOperation>) {
                return queued_operations::run_install_operation(*state, m_app, payload.channel, generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::AdoptRuntimeOperation>) {
                return queued_operations::run_adopt_bundled_runtime_operation(*state, m_app, std::move(payload),
                                                                              generation);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::ServiceActionOperation>) {
                // No generation is passed: a service action is not tied to a selection, so a newer
                // selection does not make it stale.
                return queued_operations::run_gateway_service_action(*state, m_app, payload.action);
            } else if constexpr (std::is_same_v<Kind, gateway_operation::ReopenSshOperation>) {
                // Two separate counters: the first names the tunnel to reopen, the second the
                // selection the operation was queued under.
                return queued_operations::run_open_remote_operation(*state, m_app, payload.tunnel_generation,
                                                                    generation);
            } else {
                // The condition depends on Kind, so it is checked just when a type reaches this
                // branch. A new operation added to the variant without a branch above then stops
                // the build instead of being dropped at run time.
                static_assert(sizeof(Kind) == 0, "every desktop operation has a body");
            }
        },
        operation);
}

void DesktopOperationHost::request_gateway_windows_sync() { gateway_windows::request_gateway_windows_sync(m_app); }

void DesktopOperationHost::show_operation_error() {
    if (auto state = m_app.try_state<DesktopState>()) main_window_status::show_operation_error(*state, m_app);
}

void DesktopOperationHost::show_bundled_runtime_dialog(std::string text) {
    // The namespace is spelled out because the bare name would find this member, which takes the
    // text alone, and not the free function.
    operation_host::show_bundled_runtime_dialog(m_app, std::move(text));
}

// The posted closure owns a copy of the handle and the text, since the caller's may be gone when
// it runs; it is mutable so that the text can be moved on into the dialog.
void show_bundled_runtime_dialog(const korvi::AppHandle& app, std::string text) {
    // Refused only once the main loop is gone: no window is left to show it.
    (void)app.main_thread().post([app, text = std::move(text)]() mutable {
        // A message that arrives while the app quits would bring the main
        // window back just before it closes.
        if (app.state<DesktopState>()->quitting.load()) return;
        // The window comes up before the dialog service is looked up, so without that service the
        // user still gets the main window, but no text.
        windows::show_main_window(app);
        auto dialogs = app.try_state<korvi::Dialogs>();
        if (!dialogs) return;
        korvi::MessageDialog dialog;
        dialog.title = "Use bundled runtime";
        dialog.message = std::move(text);
        dialog.kind = korvi::MessageKind::Error;
        // A fixed title and an error text: nothing here that the dialogs
        // could refuse.
        (void)dialogs->message(std::move(dialog));
    });
}

}  // namespace zentrova_desktop::operation_host
