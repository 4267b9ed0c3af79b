// The Gateways manager: the small window "gateway-settings" that shows the
// app's Gateways page, where the user opens, adds, edits and removes saved
// Gateways. There is only ever one; asking for it again brings it forward
// and has its page list the Gateways anew.
#pragma once

#include <string_view>

#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "korvi/window.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_settings_page = "gateways.html";
inline constexpr int k_settings_width = 800;
inline constexpr int k_settings_height = 680;
inline constexpr int k_settings_min_width = 560;
inline constexpr int k_settings_min_height = 480;

inline constexpr std::string_view k_settings_not_shown = "Could not show Gateway settings.";
inline constexpr std::string_view k_settings_not_focused = "Could not focus Gateway settings.";
inline constexpr std::string_view k_settings_not_opened = "Could not open Gateway settings.";
inline constexpr std::string_view k_settings_controls_unprepared = "Could not prepare Gateway settings controls.";

// The manager window's record and its page's settings: the Gateways page
// with the companion pages' title bar, and no navigation away from it.
korvi::WindowRecord gateway_settings_record(const korvi::AppHandle& app);
korvi::WebViewSettings gateway_settings_webview();

// gateway_settings_window (declared with the registry) opens the window or
// brings it forward; main thread.

}  // namespace zentrova_desktop::gateway_windows
