// The main window's label and bringing a window to the user, for every part
// of the app that shows something. Main thread only.
#pragma once

#include <string_view>

#include "context/app_context.hpp"
#include "korvi/app.hpp"

namespace zentrova_desktop::windows {

inline constexpr std::string_view k_main_label = app_context::main_window_label;

// Shows, unminimizes and focuses the window in one hop; a failure is
// dropped, since the user can still reach the window by other means.
void bring_window_forward(const korvi::Window& window);

// The same for window "main", when it exists.
void show_main_window(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::windows
