// The main page's own commands, the SSH tunnel watchdog and the new-window
// policy of the main window.
#pragma once

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {

class DesktopState;

// The asynchronous main-page commands: "bootstrap", "install_cli",
// "gateway_action", "connect_remote_gateway", "close_connection_settings",
// "connect_discovered_gateway".
platform::Result<nlohmann::json> main_page_command(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   std::string_view command, const nlohmann::json& args);

// Runs until quitting: watches the installed SSH tunnel's child.
void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle app);

// The main window's answer to a page that asks for a new window.
std::optional<korvi::NewWindowTarget> open_external_sign_in(const korvi::AppHandle& app, korvi::WebView& webview,
                                                            const korvi::NavigationRequest& request);

}  // namespace zentrova_desktop
