// The native window chrome of the application's windows, as the rest of the
// application reaches it. Until it lands, windows keep the window manager's
// decorations and the chrome commands answer that they are unavailable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::window_chrome {

std::string native_desktop_init_script(const std::optional<std::string>& document_url, bool wait_for_dashboard);
platform::Result<void> attach_edge_resize_gesture(const korvi::Window& window);
void dispatch_window_state_on_idle(const korvi::AppHandle& app, std::string_view label);

platform::Result<nlohmann::json> window_chrome_request(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                       const nlohmann::json& action);
platform::Result<nlohmann::json> window_chrome_drag(const korvi::AppHandle& app, const korvi::WebView& caller);

}  // namespace zentrova_desktop::window_chrome
