#include "core/windows.hpp"

namespace zentrova_desktop::windows {

void bring_window_forward(const korvi::Window& window) {
    (void)window.show();
    (void)window.unminimize();
    (void)window.set_focus();
}

void show_main_window(const korvi::AppHandle& app) {
    if (auto window = app.get_window(k_main_label)) bring_window_forward(*window);
}

}  // namespace zentrova_desktop::windows
