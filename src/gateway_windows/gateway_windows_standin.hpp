// The flows of the Gateway windows that have not landed yet, as the landed
// parts call them: the windows sync, the Primary target refresh and the
// loading of a begun document. Each answers as a registry without those
// flows does (gateway_windows_standin.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::gateway_windows {

// Starts the windows sync task; nothing happens until it lands.
void spawn_gateway_windows_sync(const korvi::AppHandle& app);
// Main thread: brings a window that targets the Primary Gateway onto the
// current Primary document.
platform::Result<void> refresh_primary_window_document(const korvi::AppHandle& app, std::string_view label);
// Main thread: follows a change of the connection's target; fails while the
// Primary target cannot be refreshed.
platform::Result<void> refresh_primary_target(GatewayWindows& windows, const korvi::AppHandle& app,
                                              gateway_ws::GatewayClient& client, std::uint64_t generation);
// Loads a begun document in its window, without waiting for the outcome.
void spawn_load_window_document(const korvi::AppHandle& app, WindowDocument document);
// Hands a loaded document its granted token and the snapshot.
void spawn_gateway_ready(const WindowLoadContext& context, LoadTicket ticket);
// Reports a failed load and shows the recovery page in its window.
void spawn_load_failure_report(const WindowLoadContext& context, LoadTicket ticket);

}  // namespace zentrova_desktop::gateway_windows
