// The application's update lifecycle before it lands: update actions that
// have nothing to act on.
#include "updater/updater.hpp"

namespace zentrova_desktop::updater {

void perform_update_action(const korvi::AppHandle&, bool) {}

platform::Result<void> open_release_page(const korvi::AppHandle&) {
    return platform::fail("Could not open release page: updates are unavailable in this build");
}

platform::Result<nlohmann::json> check_for_updates(const korvi::AppHandle&) {
    return platform::fail("Updates are unavailable in this build.");
}

update_action::UpdateActionKind update_action_kind(const korvi::AppHandle&) {
    return update_action::UpdateActionKind::none;
}

boost::asio::awaitable<void> run_update_flow(korvi::AppHandle) { co_return; }

}  // namespace zentrova_desktop::updater
