// The life of a committed document's loads: the task that sends a freshly
// built document web view from about:blank to its Gateway, the ready
// delivery that grants a finished page its token with the snapshot, and the
// report of a failed load, which takes the document out of service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway_windows/gateway_documents.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_load_failed =
    "Could not load this Gateway. Check its address and connection, then try again.";

// The load handlers of a document web view, for the recipe's settings: the
// view's load signals go to the registry through `context`.
void install_load_handlers(korvi::WebViewSettings& settings, const WindowLoadContext& context);
// The context for a plan's web view, with the callback the ready delivery
// runs after each delivery.
WindowLoadContext load_context_for(const DocumentPlan& plan, AfterReady after_ready = {});
// Spawns the load task: once the web view answers on the main thread, the
// document is attached and sent to its target; a document that cannot be
// attached is failed and reported.
void start_document_load(const WindowLoadContext& context);
// Main thread: the task's second step.
platform::Result<void> attach_document_target(const WindowLoadContext& context, platform::Result<void> wired);

// Main thread. Grants the page of a finished load its token and sends
// "zentrova:gateway-ready" with the snapshot (and a deferred notice).
platform::Result<void> deliver_gateway_ready(const WindowLoadContext& context, const LoadTicket& ticket);
// Main thread. Takes a failed document out of service and shows why.
platform::Result<void> report_gateway_load_failure(const korvi::AppHandle& app, const LoadTicket& ticket);
// With the registry lock held: the document that replaces a failed one,
// and whether its window should come forward.
std::optional<std::pair<WindowDocument, bool>> plan_load_failure_recovery(GatewayWindowsState& state,
                                                                          const LoadTicket& ticket);
// Posts the failure report to the main thread.
void start_load_failure_report(const korvi::AppHandle& app, LoadTicket ticket);

// The store's selection becomes `id` (none: no saved Gateway), on the
// blocking pool; its failure is a Gateway notice in window `label`. `then`
// runs once the write is done (or failed), for what must read it after.
void select_saved_gateway_off_main(const korvi::AppHandle& app, std::string label, std::optional<std::string> id,
                                   std::function<void()> then = {});

inline constexpr std::string_view k_settings_document_changed = "The connection settings document changed.";
// Main thread, while the main window shows the connection settings: brings
// it back to the saved Gateway it was bound to (nothing to do for the
// Primary Gateway).
platform::Result<void> return_main_window_to_gateway(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::gateway_windows
