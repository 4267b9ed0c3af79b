// The setup routine: creates every managed state object, the main window and
// the tray, and starts the long-lived threads, in a fixed order (later steps
// and the threads they start use what earlier steps registered).
#pragma once

#include <memory>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {
class DesktopState;
namespace quickchat {
class QuickChatState;
}
namespace tray_menu {
class TrayHandle;
}
namespace gateway_windows {
struct GatewayWindowServices;
}
}  // namespace zentrova_desktop

namespace zentrova_desktop::setup_app {

inline constexpr std::string_view k_app_page_url = "korvi://localhost/";

platform::Result<void> setup_app(korvi::AppHandle app, std::shared_ptr<quickchat::QuickChatState> quickchat,
                                 bool x11_session);

// What the Gateway windows borrow from the layers above them: the report of
// a failed Primary Gateway, the main window's page handling and the native
// browser bridge.
std::shared_ptr<gateway_windows::GatewayWindowServices> gateway_window_services();

// Keeps the tray's handle in the desktop state, dropping an earlier one.
void store_tray_handle(DesktopState& state, std::shared_ptr<tray_menu::TrayHandle> handle);

}  // namespace zentrova_desktop::setup_app
