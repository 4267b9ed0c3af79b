// Desktop notifications as the application reaches them: the notification
// service for the shell's builder, and the one call through which the
// application shows a notice.
#pragma once

#include <string>

#include "korvi/app.hpp"
#include "korvi/service.hpp"

namespace zentrova_desktop::notify {

// The service "notifications", on the application's run time and D-Bus thread.
korvi::Service notification_service();
// Returns at once, from any thread; a notice that cannot be shown is one
// line on standard error.
void show_desktop_notification(const korvi::AppHandle& app, std::string title, std::string body);

}  // namespace zentrova_desktop::notify
