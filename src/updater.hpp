// The updater as the application core reaches it. Until the updater lands,
// the program never checks for, downloads or installs an update.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/awaitable.hpp>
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

// What the tray's update item offers.
enum class UpdateActionKind { none, open_download_page, restart };

// The text and enabled state of the tray's update item for an action.
struct UpdateActionLabel {
    std::string text;
    bool enabled = false;
};

// Stand-in: nothing is ever pending, so no action is offered.
UpdateActionKind update_action_kind(const korvi::AppHandle& app);
UpdateActionLabel update_action_label(UpdateActionKind kind);
// The update check the tray starts on the async run time. Stand-in: does
// nothing.
boost::asio::awaitable<void> run_update_flow(korvi::AppHandle app);

}  // namespace zentrova_desktop::updater
