/*
 * Answers the operation worker: a run fails at once, and when an adopt-runtime operation has no
 * waiter, its error sentence comes back here and moves to the main thread as a dialog.
 */
#include "operation_host.hpp"

#include "gateway_windows.hpp"
#include "korvi/services/dialogs.hpp"
#include "main_window.hpp"

namespace zentrova_desktop {

// The operation bodies land with the main window's flows; until then every
// operation answers that it cannot run here.
gateway_operation_queue::OperationResult DesktopOperationHost::run(gateway_operation::GatewayOperation,
                                                                   std::optional<std::uint64_t>) {
    return platform::fail("This desktop operation is unavailable in this build.");
}

void DesktopOperationHost::request_gateway_windows_sync() { gateway_windows::request_gateway_windows_sync(m_app); }

void DesktopOperationHost::show_operation_error() {}

void DesktopOperationHost::show_bundled_runtime_dialog(std::string text) {
    // Qualified because the member of the same name would hide the two-argument function.
    zentrova_desktop::show_bundled_runtime_dialog(m_app, std::move(text));
}

// The posted task owns copies of the handle and text, since it may outlive this call.
void show_bundled_runtime_dialog(const korvi::AppHandle& app, std::string text) {
    (void)app.main_thread().post([app, text = std::move(text)]() mutable {
        show_main_window(app);
        auto dialogs = app.try_state<korvi::Dialogs>();
        // Without the dialogs service the text is dropped, but the main window is already showing.
        if (!dialogs) return;
        korvi::MessageDialog dialog;
        dialog.title = "Use bundled runtime";
        dialog.message = std::move(text);
        (void)dialogs->message(std::move(dialog));
    });
}

}  // namespace zentrova_desktop
