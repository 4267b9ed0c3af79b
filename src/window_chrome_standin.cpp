/*
 * Gives the window chrome functions bodies that leave windows untouched: the init script is empty,
 * the gesture and state calls do nothing, and both page commands fail with the same text.
 */
#include "window_chrome.hpp"

namespace zentrova_desktop::window_chrome {

std::string native_desktop_init_script(const std::optional<std::string>&, bool) { return {}; }

// Reports success, so callers carry on although no gesture is attached.
platform::Result<void> attach_edge_resize_gesture(const korvi::Window&) { return {}; }

void dispatch_window_state_on_idle(const korvi::AppHandle&, std::string_view) {}

platform::Result<nlohmann::json> window_chrome_request(const korvi::AppHandle&, const korvi::WebView&,
                                                       const nlohmann::json&) {
    return platform::fail("Window controls are unavailable in this build.");
}

platform::Result<nlohmann::json> window_chrome_drag(const korvi::AppHandle&, const korvi::WebView&) {
    return platform::fail("Window controls are unavailable in this build.");
}

}  // namespace zentrova_desktop::window_chrome
