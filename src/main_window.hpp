// The main window: bringing it forward, and the routes that open a Gateway
// page in it.
#pragma once

#include "korvi/app.hpp"

namespace zentrova_desktop {

inline constexpr std::string_view k_main_label = "main";

// Shows, unminimizes and focuses window "main"; failures are dropped.
void show_main_window(const korvi::AppHandle& app);

// Opens the dashboard of the main window's Gateway. Safe from any thread.
void open_dashboard(const korvi::AppHandle& app);

}  // namespace zentrova_desktop
