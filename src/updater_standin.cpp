// The updater before it lands: a service without commands, and update
// actions that have nothing to act on.
#include "updater.hpp"

namespace zentrova_desktop::updater {

// The service carries only its name and registers no commands.
korvi::Service build_updater_plugin() {
    korvi::Service service;
    service.name = "updater";
    return service;
}

void perform_update_action(const korvi::AppHandle&, bool) {}

void updater_ready(const korvi::AppHandle& app) {
    // Records that the ready signal was seen. When no UpdaterState is managed by the app, the call
    // does nothing.
    if (auto state = app.try_state<UpdaterState>()) state->ready_seen.store(true);
}

platform::Result<void> open_release_page(const korvi::AppHandle&) {
    return platform::fail("Could not open release page: updates are unavailable in this build");
}

platform::Result<nlohmann::json> check_for_updates(const korvi::AppHandle&) {
    return platform::fail("Updates are unavailable in this build.");
}

UpdateActionKind update_action_kind(const korvi::AppHandle&) { return UpdateActionKind::none; }

// Pairs the label with a flag that is true only when there is something to do. The none case
// breaks out to the final return, which also answers for a value outside the enumerators.
UpdateActionLabel update_action_label(UpdateActionKind kind) {
    switch (kind) {
        case UpdateActionKind::open_download_page:
            return {"Open download page", true};
        case UpdateActionKind::restart:
            return {"Restart to update", true};
        case UpdateActionKind::none:
            break;
    }
    return {"No update action available", false};
}

// The co_return makes this function a coroutine, so awaiting it completes without doing any work.
boost::asio::awaitable<void> run_update_flow(korvi::AppHandle) { co_return; }

}  // namespace zentrova_desktop::updater
