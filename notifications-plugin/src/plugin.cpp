#include "notifications_plugin/plugin.hpp"

#include "korvi/services/dbus_thread.hpp"
#include "notifications_plugin/commands.hpp"
#include "notifications_plugin/records.hpp"

namespace korvi_plugin_notifications {

platform::Result<void> init_notifications_plugin(const korvi::AppHandle& app, const PluginSettings& settings) {
    const auto& all = app.context().service_settings;
    if (all.is_object()) {
        if (auto it = all.find(k_service_name); it != all.end() && !it->is_null()) {
            auto config = read_plugin_config(*it);
            if (!config) {
                return platform::fail("the \"notifications\" service settings cannot be read: " +
                                      config.error().message);
            }
        }
    }
    init_listener_registry();
    // Without the D-Bus thread the client still works; its connection is
    // then made on the thread of the first show.
    std::shared_ptr<korvi::DbusThread> dbus;
    if (auto shared = korvi::shared_dbus_thread(app, settings.dbus_thread_name)) dbus = *shared;
    auto client = std::make_shared<DesktopClient>(std::move(dbus), settings.client);
    app.manage(desktop::create_notifications_state(app, settings.runtime, std::move(client)));
    return {};
}

korvi::Service notifications_service(PluginSettings settings) {
    korvi::Service service;
    service.name = std::string(k_service_name);
    for (const auto name : k_command_names) {
        service.commands.emplace(std::string(name), [](korvi::Invoke& call) {
            // Every name in the table is a command, so the dispatcher handles it.
            (void)dispatch_notifications_command(call);
        });
    }
    service.setup = [settings = std::move(settings)](korvi::AppHandle app) {
        return init_notifications_plugin(app, settings);
    };
    return service;
}

}  // namespace korvi_plugin_notifications
