#include "notify/notify.hpp"

#include <cstdio>

namespace zentrova_desktop::notify {

korvi::Service notification_service() {
    korvi::Service service;
    service.name = "notification";
    return service;
}

void show_desktop_notification(const korvi::AppHandle&, std::string title, std::string body) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
}

}  // namespace zentrova_desktop::notify
