// The Quick Chat window: one small borderless window labelled "quickchat"
// that floats above the others, stays out of the taskbar and opens on the
// monitor under the pointer, 22 % down from its top and centred. Showing it
// toggles it away when it is already visible; hiding goes through the page.
#pragma once

#include <optional>

#include "korvi/app.hpp"
#include "korvi/window.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat_window {

inline constexpr int k_width = 640;
inline constexpr int k_compact_height = 152;
inline constexpr int k_expanded_height = 520;

korvi::WindowRecord quickchat_window_record();

// Where a window of `size` physical pixels, drawn at `window_scale`, goes on
// `monitor` (physical pixels): horizontally centred, 22 % of the monitor's
// height below its top, kept inside it.
korvi::Position quickchat_window_position(const korvi::Monitor& monitor, korvi::Size size, double window_scale);

// The monitor under the cursor, else the primary one, else the window's own.
std::optional<korvi::Monitor> quickchat_monitor(const korvi::Window& window);
platform::Result<void> place_quickchat_window(const korvi::Window& window);

// The steps of showing; the caller writes the failure to standard error.
platform::Result<void> show_quickchat_window(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::quickchat_window
