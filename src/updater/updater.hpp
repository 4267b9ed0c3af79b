// The updater as the application core reaches it. Until the updater lands,
// the program never checks for, downloads or installs an update
// (updater_standin.cpp).
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "platform/error.hpp"
#include "updater/update_action.hpp"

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

// Stand-in: nothing is ever pending, so no action is offered.
update_action::UpdateActionKind update_action_kind(const korvi::AppHandle& app);
// The update check the tray starts on the async run time. Stand-in: does
// nothing.
boost::asio::awaitable<void> run_update_flow(korvi::AppHandle app);

}  // namespace zentrova_desktop::updater
