// The recovery page: when a window's document is taken out of service, the
// Gateways page replaces it in the same window, told which Gateway failed
// and why, with the permissions of the app's own Gateways page and nothing
// else.
#pragma once

#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_recovery_global = "__ZENTROVA_GATEWAY_RECOVERY__";
inline constexpr std::string_view k_recovery_event = "zentrova:gateway-recovery";

// Main thread. Retires the window's document for the pending `document` and
// shows the recovery page with `message` in its place; a recovery page
// already on screen is only told the new message.
platform::Result<void> close_retired_document(const korvi::AppHandle& app, const WindowDocument& document,
                                              std::string_view message);
// Main thread. Hands the window's recovery detail to the recovery page it
// shows, if it shows one.
void send_gateway_recovery(const korvi::AppHandle& app, std::string_view label);

}  // namespace zentrova_desktop::gateway_windows
