// The tray icon and its menu, as the rest of the application reaches them.
// Until the tray lands, no icon is shown.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "cli_service.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::tray_menu {

class TrayHandle {};

platform::Result<std::shared_ptr<TrayHandle>> build_tray_menu(const korvi::AppHandle& app,
                                                              const std::shared_ptr<DesktopState>& state,
                                                              bool x11_session);
// The one entry for a new service state: the tray's status line. Any
// thread; never waits for the main thread.
void refresh_tray_status(DesktopState& state, const cli_service::GatewayServiceStatus& status);
// The number of distinct pending approval requests on the status line.
void set_tray_pending_approvals(TrayHandle& tray, std::size_t count);

// Every menu item id of the application goes to the Gateway windows.
void on_app_menu_event(const korvi::AppHandle& app, std::string_view item_id);

}  // namespace zentrova_desktop::tray_menu
