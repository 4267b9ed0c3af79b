// The notification service as the window shell takes it: registered under
// the name "notifications", its setup makes the managed `Notifications` and
// the listener registry, and its commands are the 18 of commands.hpp.
#pragma once

#include <string>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "notifications_plugin/desktop.hpp"
#include "notifications_plugin/desktop_client.hpp"

namespace korvi_plugin_notifications {

inline constexpr std::string_view k_service_name = "notifications";

struct PluginSettings {
    RuntimeLookup runtime;
    // The application's D-Bus thread, on which the client's connection is made.
    std::string dbus_thread_name;
    ClientOptions client;
};

// The setup: reads the service's section of the application's service
// settings as PluginConfig (absent or null: none), makes the listener
// registry and the managed Notifications.
platform::Result<void> init_notifications_plugin(const korvi::AppHandle& app, const PluginSettings& settings);

korvi::Service notifications_service(PluginSettings settings);

}  // namespace korvi_plugin_notifications
