#include "notify/notify.hpp"

#include "core/app_runtime.hpp"
#include "notifications_plugin/plugin.hpp"

namespace zentrova_desktop::notify {
namespace {

// The application's one D-Bus thread; the single-instance service usually
// starts it first, under this same name.
constexpr const char* k_dbus_thread_name = "zentrova-dbus";

}  // namespace

korvi::Service notification_service() {
    korvi_plugin_notifications::PluginSettings settings;
    settings.runtime = &app_runtime::app_runtime;
    settings.dbus_thread_name = k_dbus_thread_name;
    return korvi_plugin_notifications::notifications_service(std::move(settings));
}

void show_desktop_notification(const korvi::AppHandle& app, std::string title, std::string body) {
    korvi_plugin_notifications::show_desktop_notification(app, std::move(title), std::move(body));
}

}  // namespace zentrova_desktop::notify
