/*
 * Notices become one log line, so title "Update" and body "Ready" give "Update: Ready"; the
 * service carries only its name.
 */
#include "notify/notify.hpp"

#include "platform/log.hpp"

namespace zentrova_desktop::notify {

korvi::Service notification_service() {
    korvi::Service service;
    service.name = "notification";
    return service;
}

void show_desktop_notification(const korvi::AppHandle&, std::string title, std::string body) {
    platform::log::line({title, ": ", body});
}

}  // namespace zentrova_desktop::notify
