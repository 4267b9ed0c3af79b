// The Primary Gateway's dashboard in a window on request: the window that
// already shows (or is about to show) it, refreshed when its document is
// stale, else a new one; optionally moved to a requested page of the
// Primary Gateway, and brought to the front. Also the plain Gateway window
// that new Gateway windows start as, and bringing a window to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_primary_window_name = "Primary Gateway";
inline constexpr std::string_view k_session_elsewhere = "This session no longer belongs to the Primary Gateway.";
inline constexpr std::string_view k_window_not_created = "Could not create the Gateway window.";
inline constexpr std::string_view k_controls_unprepared = "Could not prepare Gateway window controls.";
inline constexpr int k_gateway_window_width = 1100;
inline constexpr int k_gateway_window_height = 780;
inline constexpr int k_gateway_window_min_width = 720;
inline constexpr int k_gateway_window_min_height = 520;

// Main thread. A hidden window without a page, titled "{title} — {product}";
// it becomes visible only through show_and_focus_window or a ready page's
// selection.
platform::Result<korvi::Window> create_gateway_window(const korvi::AppHandle& app, std::string_view label,
                                                      std::string_view title);
// "Could not show the {} window." / "Could not focus the {} window.".
platform::Result<void> show_and_focus_window(const korvi::Window& window, std::string_view title);

// Main thread, for Quick Chat: the Primary Gateway's window, or the local
// dashboard in the main window while there is no Primary target.
platform::Result<void> show_primary_gateway_dashboard(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::gateway_windows
