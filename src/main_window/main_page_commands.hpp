// The main page's own commands.
#pragma once

#include <nlohmann/json.hpp>

#include "core/app_runtime.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::main_page_commands {

// The asynchronous main-page commands: "bootstrap", "install_cli",
// "gateway_action", "connect_remote_gateway", "close_connection_settings",
// "connect_discovered_gateway". Blocking: the caller runs them off the main
// thread and off the run time's workers, and awaits on the run time the
// wait that a body hands back. Records keep their key order.
app_runtime::CommandAnswer<nlohmann::ordered_json> main_page_command(const korvi::AppHandle& app,
                                                                     const korvi::WebView& caller,
                                                                     std::string_view command,
                                                                     const nlohmann::json& args);

}  // namespace zentrova_desktop::main_page_commands
