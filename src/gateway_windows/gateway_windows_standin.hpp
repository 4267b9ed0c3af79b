// The flows of the Gateway windows that have not landed yet, as the landed
// parts call them: the windows sync, the Primary target refresh and the
// loading of a begun document. Each answers as a registry without those
// flows does (gateway_windows_standin.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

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
// Loads a begun document in "main" and shows its failure as a notice while
// the main window still shows `shown`.
void spawn_gateway_notice_load(const korvi::AppHandle& app, WindowDocument document, platform::url::Url shown);
// Opens the Gateway `id` for a page: in the page's own window (`label`,
// selecting it or not) or, without a label, in a window of its own.
platform::Result<void> open_gateway_window_for_page(const korvi::AppHandle& app, std::string_view id,
                                                    const SourcePage& caller, std::optional<std::string> label,
                                                    bool select);

}  // namespace zentrova_desktop::gateway_windows
