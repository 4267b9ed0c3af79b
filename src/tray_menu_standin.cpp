/*
 * Satisfies the tray interface without an icon: building succeeds with an empty handle, status and
 * approval updates are dropped, and only menu events do work, passed on to the Gateway windows
 * with the result ignored.
 */
#include "tray_menu.hpp"

#include "gateway_windows.hpp"

namespace zentrova_desktop::tray_menu {

platform::Result<std::shared_ptr<TrayHandle>> build_tray_menu(const korvi::AppHandle&,
                                                              const std::shared_ptr<DesktopState>&, bool) {
    return std::make_shared<TrayHandle>();
}

void refresh_tray_status(DesktopState&, const cli_service::GatewayServiceStatus&) {}

void set_tray_pending_approvals(TrayHandle&, std::size_t) {}

void on_app_menu_event(const korvi::AppHandle& app, std::string_view item_id) {
    (void)gateway_windows::handle_gateway_menu_event(app, item_id);
}

}  // namespace zentrova_desktop::tray_menu
