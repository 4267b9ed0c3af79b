// The Gateway connection's view of the application, backed by the window
// shell.
#pragma once

#include <optional>

#include "connection/connection_hooks.hpp"
#include "connection/gateway_target.hpp"
#include "korvi/app.hpp"

namespace zentrova_desktop::connection_app {

connection_hooks::ConnectionApp connection_app(const korvi::AppHandle& app);

// Points the app's Gateway connection at `target` (none clears it) and
// starts its loop on the app's run time the first time a target is given.
// Does nothing before the connection is managed. Any thread; never waits.
void point_gateway_connection(const korvi::AppHandle& app, std::optional<gateway_target::GatewayTarget> target);

}  // namespace zentrova_desktop::connection_app
