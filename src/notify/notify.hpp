// Desktop notifications as the application core reaches them. Until they
// land, notifications are written to standard error instead.
#pragma once

#include <string>

#include "korvi/app.hpp"
#include "korvi/service.hpp"

namespace zentrova_desktop::notify {

korvi::Service notification_service();
void show_desktop_notification(const korvi::AppHandle& app, std::string title, std::string body);

}  // namespace zentrova_desktop::notify
