// The updater as the application core reaches it. Until the updater lands,
// the program never checks for, downloads or installs an update.
#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::updater {

class UpdaterState {
public:
    std::atomic<bool> ready_seen{false};
};

korvi::Service build_updater_plugin();
void perform_update_action(const korvi::AppHandle& app, bool restart);
void updater_ready(const korvi::AppHandle& app);
platform::Result<void> open_release_page(const korvi::AppHandle& app);
platform::Result<nlohmann::json> check_for_updates(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::updater
