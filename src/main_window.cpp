#include "main_window.hpp"

namespace zentrova_desktop {

void show_main_window(const korvi::AppHandle& app) {
    auto window = app.get_window(k_main_label);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

// Until the main window's Gateway routes land, the dashboard is what the
// main window already shows.
void open_dashboard(const korvi::AppHandle& app) { show_main_window(app); }

}  // namespace zentrova_desktop
