// The application's update lifecycle: one record of where the program's own
// update stands (`UpdaterState`), the update runs that move it (check, then
// the manual-download notice or the in-place download, verification and
// installation), the notices that tell the user, and the update action of
// the tray item and the main page (restart into the update, or open the
// release page).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "updater/update_action.hpp"

namespace zentrova_desktop::updater {

// The web page that lists the newest release for a manual download.
std::string_view release_page_url();

struct UpdateLifecycle {
    bool installed = false;   // installed in place; a restart completes it
    bool manual = false;      // the last outcome points to the release page
    bool installing = false;  // an installation or a restart is under way
};

class UpdaterState {
public:
    // Shared cells, so that a run keeps handles to them for its whole length.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> interactive = std::make_shared<std::atomic<bool>>(false);
    platform::Guarded<UpdateLifecycle> lifecycle{"updater lifecycle lock poisoned"};
    std::atomic<bool> ui_ready{false};

    // How the tray's update item is told that the record changed; the setup
    // routine sets it once the tray exists (the tray reads the record back).
    void set_menu_refresh(std::function<void(const korvi::AppHandle&)> refresh);
    void refresh_menu(const korvi::AppHandle& app) const;

private:
    mutable std::mutex m_refresh_mutex;
    std::function<void(const korvi::AppHandle&)> m_refresh;
};

// Waits a test may shorten (managed by the test; defaults otherwise).
struct UpdaterTiming {
    std::chrono::milliseconds startup_delay{std::chrono::seconds(3)};
    // Progress events are coalesced so that the transfer never waits for
    // the page: at most one per interval, and the last one always.
    std::chrono::milliseconds progress_interval{100};
};

// The shell's updater service, with the package type this build ships as.
korvi::Service build_updater_plugin();

// The two handles a run keeps; nothing when another run holds the updater.
struct UpdateRunHandles {
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<std::atomic<bool>> interactive;
};
std::optional<UpdateRunHandles> begin_update_check(const korvi::AppHandle& app);

update_action::UpdateActionKind update_action_kind(const korvi::AppHandle& app);
void perform_update_action(const korvi::AppHandle& app, bool restart_requested);
platform::Result<void> open_release_page(const korvi::AppHandle& app);

// The main page's first call starts the start-up run after the delay.
void updater_ready(const korvi::AppHandle& app);
// One interactive run to its end; answers null whatever the outcome.
platform::Result<nlohmann::json> check_for_updates(const korvi::AppHandle& app);

// One run on the calling thread (a plain thread: it blocks for the check,
// the download and the installation).
void run_update_flow_blocking(const korvi::AppHandle& app, bool interactive);
// The same as a task of the run time, whose blocking part goes to its pool.
boost::asio::awaitable<void> run_update_flow(korvi::AppHandle app, bool interactive = true);

}  // namespace zentrova_desktop::updater
