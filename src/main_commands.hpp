// The main page's own commands, the SSH tunnel watchdog and the new-window
// policy of the main window.
#pragma once

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "navigation_policy.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {

class DesktopState;

// The asynchronous main-page commands: "bootstrap", "install_cli",
// "gateway_action", "connect_remote_gateway", "close_connection_settings",
// "connect_discovered_gateway". Blocking: the caller runs them off the main
// thread and off the run time's workers. Records keep their key order.
platform::Result<nlohmann::ordered_json> main_page_command(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   std::string_view command, const nlohmann::json& args);

// Runs until quitting: watches the installed SSH tunnel's child.
void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle app);

}  // namespace zentrova_desktop
