// The main page's own commands.
#pragma once

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::main_page_commands {

// The asynchronous main-page commands: "bootstrap", "install_cli",
// "gateway_action", "connect_remote_gateway", "close_connection_settings",
// "connect_discovered_gateway". Blocking: the caller runs them off the main
// thread and off the run time's workers. Records keep their key order.
platform::Result<nlohmann::ordered_json> main_page_command(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   std::string_view command, const nlohmann::json& args);

}  // namespace zentrova_desktop::main_page_commands
