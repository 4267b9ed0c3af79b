#include "core/windows.hpp"

namespace zentrova_desktop::windows {

void bring_window_forward(const korvi::Window& window) {
    // Fails only when the window or the event loop is already gone, with
    // nothing left to bring forward.
    (void)window.present();
}

void show_main_window(const korvi::AppHandle& app) {
    if (auto window = app.get_window(k_main_label)) bring_window_forward(*window);
}

}  // namespace zentrova_desktop::windows
