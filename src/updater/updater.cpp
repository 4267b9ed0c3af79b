/*
 * Runs the application's own update from check to installed package, and carries out the tray's
 * update action. A run takes the busy flag, checks the endpoints, and then either points to the
 * release page or downloads and installs in place; EndOfRun gives the flag back on each way out.
 * The lifecycle record is shared between runs and user actions: its installing mark keeps an
 * installation and a restart from overlapping. The record is changed under its lock, and the menu
 * refresh and the notices follow after the lock is released, since both use the record again.
 */
#include "updater/updater.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "core/app_runtime.hpp"
#include "korvi/services/opener.hpp"
#include "korvi/services/process_control.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "updater/update_notices.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/install.hpp"
#include "updater_plugin/plugin.hpp"

namespace zentrova_desktop::updater {

namespace {

namespace plugin = korvi_plugin_updater;
using update_notices::UpdateNoticeKind;

// The package type the build was made for (a build setting); it names the
// release entry the updater looks for first and how a package is installed.
std::optional<plugin::PackageFormat> recorded_bundle_type() {
    constexpr std::string_view recorded = ZENTROVA_BUNDLE_TYPE;
    if (recorded == "appimage") return plugin::PackageFormat::AppImage;
    if (recorded == "deb") return plugin::PackageFormat::Deb;
    if (recorded == "rpm") return plugin::PackageFormat::Rpm;
    // Any other build setting yields no package type, and the updater service is then set up
    // without one.
    return std::nullopt;
}

std::shared_ptr<const UpdaterTiming> timing_of(const korvi::AppHandle& app) {
    auto timing = app.try_state<UpdaterTiming>();
    return timing ? std::shared_ptr<const UpdaterTiming>(timing) : std::make_shared<const UpdaterTiming>();
}

// Read afresh for each notice, since a user may ask for a check while a background run is under
// way.
bool interactive_now(const UpdaterState& state) { return state.interactive->load(); }

// Ends a run that took the updater, whatever its outcome.
struct EndOfRun {
    UpdateRunHandles handles;
    ~EndOfRun() {
        // The busy flag goes last: once it is clear another run may start, and clearing the
        // interactive flag after that could wipe the new run's setting.
        handles.interactive->store(false);
        handles.busy->store(false);
    }
};

// Progress for the main page, at most one event per interval so the transfer
// never waits on the page; the last count always goes out.
class ProgressReporter {
public:
    ProgressReporter(korvi::AppHandle app, std::chrono::milliseconds interval)
        : m_app(std::move(app)), m_interval(interval) {}

    void on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
        // The sum stops at the largest 64-bit value instead of wrapping to a small count.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - m_downloaded;
        m_downloaded += length > room ? room : length;
        m_total = total;
        m_pending = true;
        const auto now = std::chrono::steady_clock::now();
        // The first chunk is sent at once. With an interval of 100 ms, chunks at 0, 40, 99 and 120
        // ms give events at 0 and 120; the two between are only added to the count and left
        // pending.
        if (m_sent && now - *m_sent < m_interval) return;
        send(now);
    }
    void flush() {
        // Sends only what the interval held back, so a count that already went out is not
        // repeated.
        if (m_pending) send(std::chrono::steady_clock::now());
    }

private:
    void send(std::chrono::steady_clock::time_point now) {
        m_sent = now;
        m_pending = false;
        update_notices::emit_to_app_page(m_app, update_notices::k_progress,
                                         update_notices::update_progress_payload(m_downloaded, m_total));
    }

    korvi::AppHandle m_app;
    std::chrono::milliseconds m_interval;
    std::uint64_t m_downloaded = 0;
    std::optional<std::uint64_t> m_total;
    std::optional<std::chrono::steady_clock::time_point> m_sent;
    bool m_pending = false;
};

// A restart that could not start leaves the program running as it was: the
// update it would have completed is still installed and still offered.
void restart_failed(const korvi::AppHandle& app, bool was_installed, const std::string& why) {
    const auto state = app.state<UpdaterState>();
    {
        auto lifecycle = state->lifecycle.lock();
        lifecycle->installing = false;
        // perform_update_action cleared this mark when it began the restart; putting the earlier
        // value back makes the tray offer the restart again, but only if an update was really
        // installed.
        lifecycle->installed = was_installed;
    }
    state->refresh_menu(app);
    const std::string message = "Could not restart Zentrova: " + why;
    platform::log::line(message);
    update_notices::show_update_notification(app, message);
}

}  // namespace

std::string_view release_page_url() { return ZENTROVA_RELEASE_PAGE_URL; }

void UpdaterState::set_menu_refresh(std::function<void(const korvi::AppHandle&)> refresh) {
    std::lock_guard lock(m_refresh_mutex);
    m_refresh = std::move(refresh);
}

void UpdaterState::refresh_menu(const korvi::AppHandle& app) const {
    std::function<void(const korvi::AppHandle&)> refresh;
    {
        std::lock_guard lock(m_refresh_mutex);
        // Copied under the mutex and called outside it, so the callback may take other locks or
        // set a new refresh without deadlock. Before the tray has set one, the call does nothing.
        refresh = m_refresh;
    }
    if (refresh) refresh(app);
}

korvi::Service build_updater_plugin() {
    plugin::UpdaterPluginOptions options;
    options.bundle_type = recorded_bundle_type();
    return plugin::build_updater_plugin(std::move(options));
}

std::optional<UpdateRunHandles> begin_update_check(const korvi::AppHandle& app) {
    const auto state = app.state<UpdaterState>();
    bool idle = false;
    // Test and set in one atomic step, so of two runs that start together just one gets the
    // handles. The other returns without waiting.
    if (!state->busy->compare_exchange_strong(idle, true)) return std::nullopt;
    return UpdateRunHandles{state->busy, state->interactive};
}

update_action::UpdateActionKind update_action_kind(const korvi::AppHandle& app) {
    const auto state = app.state<UpdaterState>();
    const auto lifecycle = state->lifecycle.lock();
    // The order is the priority. While an installation or a restart is under way nothing is
    // offered, even if an earlier update is installed; a finished installation then outranks the
    // release page.
    if (lifecycle->installing) return update_action::UpdateActionKind::none;
    if (lifecycle->installed) return update_action::UpdateActionKind::restart;
    if (lifecycle->manual) return update_action::UpdateActionKind::open_download_page;
    return update_action::UpdateActionKind::none;
}

void perform_update_action(const korvi::AppHandle& app, bool restart_requested) {
    const auto state = app.state<UpdaterState>();
    enum class Action { none, restart, open_page } action = Action::none;
    bool was_installed = false;
    {
        auto lifecycle = state->lifecycle.lock();
        // Remembered before the mark is cleared below, so that restart_failed can restore it.
        was_installed = lifecycle->installed;
        if (lifecycle->installing) {
            action = Action::none;
        } else if (restart_requested || lifecycle->installed) {
            // Deciding and marking under one lock means a second click finds installing set and
            // does nothing. The same mark stops a run that has just finished its download from
            // installing during the restart.
            lifecycle->installing = true;
            lifecycle->installed = false;
            action = Action::restart;
        } else if (lifecycle->manual) {
            action = Action::open_page;
        }
    }
    state->refresh_menu(app);
    switch (action) {
        case Action::none: return;
        case Action::restart: {
            // The shell's restart runs $APPIMAGE when set: the running image's
            // own path points into the old image's mount.
            auto control = app.try_state<korvi::ProcessControl>();
            // From here on the record says a restart is under way, so each failure has to go
            // through restart_failed; otherwise installing would stay set and block later actions
            // and installations.
            if (!control) return restart_failed(app, was_installed, "process control is unavailable");
            if (auto restarted = control->restart(); !restarted) {
                return restart_failed(app, was_installed, restarted.error().message);
            }
            return;
        }
        case Action::open_page:
            if (auto opened = open_release_page(app); !opened) {
                update_notices::show_update_notification(app, opened.error().message);
            }
            return;
    }
}

platform::Result<void> open_release_page(const korvi::AppHandle& app) {
    auto opener = app.try_state<korvi::Opener>();
    if (!opener) return platform::fail("Could not open release page: the opener is unavailable");
    if (auto opened = opener->open_url(release_page_url(), {"https"}); !opened) {
        return platform::fail("Could not open release page: " + opened.error().message);
    }
    return {};
}

void updater_ready(const korvi::AppHandle& app) {
    const auto state = app.state<UpdaterState>();
    // The exchange lets only the first call through, so a page that loads again does not start a
    // second start-up run.
    if (state->ui_ready.exchange(true)) return;
    const auto delay = timing_of(app)->startup_delay;
    // The thread holds only a weak reference while it sleeps, so the delay does not keep the
    // application alive; if it is gone by then, no run starts.
    auto thread = platform::spawn_thread({.name = {}}, [weak = app.weak(), delay] {
        std::this_thread::sleep_for(delay);
        if (auto live = weak.lock()) run_update_flow_blocking(*live, false);
    });
    if (!thread) platform::fatal("failed to spawn the update check thread");
    thread->detach();
}

platform::Result<nlohmann::json> check_for_updates(const korvi::AppHandle& app) {
    run_update_flow_blocking(app, true);
    return nlohmann::json(nullptr);
}

boost::asio::awaitable<void> run_update_flow(korvi::AppHandle app, bool interactive) {
    auto runtime = app_runtime::app_runtime(app);
    // Without the run time there is no pool to block on, so the run is dropped with a log line and
    // no notice.
    if (!runtime) {
        platform::log::line({"Could not check for updates: ", runtime.error().message});
        co_return;
    }
    // Named, not a temporary inside the co_await: GCC 12 destroys such a
    // temporary twice, and this one holds the app.
    auto run = [app, interactive] { run_update_flow_blocking(app, interactive); };
    co_await (*runtime)->spawn_blocking(std::move(run));
}

void run_update_flow_blocking(const korvi::AppHandle& app, bool interactive) {
    const auto state = app.state<UpdaterState>();
    // Set before trying to take the updater, so that it also counts when another run holds it. If
    // the start-up run is downloading and the user asks for a check, this call returns at once,
    // and the start-up run reports its remaining notices as interactive.
    if (interactive) state->interactive->store(true);
    auto handles = begin_update_check(app);
    if (!handles) return;
    // Declared before any of the early returns below, so each of them releases the updater.
    EndOfRun end{std::move(*handles)};

    auto fail = [&](UpdateNoticeKind kind, const plugin::UpdaterError& error) {
        update_notices::report_update_error(app, interactive_now(*state), kind, error);
    };
    if (!app.try_state<plugin::UpdaterState>()) {
        return fail(UpdateNoticeKind::CheckFailed,
                    plugin::UpdaterError::wrapping(plugin::UpdaterError::Kind::WindowShell,
                                                   "the updater service is not set up"));
    }
    auto settings = plugin::builder_from_service_state(app);
    settings.version_comparator = plugin::release_version_order();
    // Kept aside because settings is moved away on the next line, and the installation needs the
    // format much later.
    const auto format = settings.bundle_type;
    auto checker = plugin::resolve_updater_target(std::move(settings));
    if (!checker) return fail(UpdateNoticeKind::CheckFailed, checker.error());
    auto checked = plugin::updater::check_update_endpoints(*checker);
    if (!checked) return fail(UpdateNoticeKind::CheckFailed, checked.error());
    // A successful check without a value means there is no newer release, which is an outcome to
    // report and not an error.
    if (!checked->has_value()) {
        update_notices::emit_update_event(app, interactive_now(*state), UpdateNoticeKind::NotAvailable,
                                          update_notices::k_not_available, nullptr,
                                          "Zentrova is up to date — no update is available");
        return;
    }
    plugin::updater::Update update = std::move(**checked);
    // A newly found update replaces the earlier outcome; the manual path below sets the mark again
    // through its notice. The lock is a temporary that ends with this statement, before the
    // refresh reads the record.
    state->lifecycle.lock()->manual = false;
    state->refresh_menu(app);

    // The AppImage run time sets this variable. Without it the program is not running from an
    // image that can be replaced in place, so the run ends with a pointer to the release page.
    if (std::getenv("APPIMAGE") == nullptr) {
        update_notices::emit_update_event(
            app, interactive_now(*state), UpdateNoticeKind::AvailableManual, update_notices::k_available_manual,
            update_notices::manual_update_payload(update.version, update.body, release_page_url()),
            "Update available: v" + update.version + " — download from the release page");
        return;
    }
    update_notices::emit_to_app_page(app, update_notices::k_available,
                                     update_notices::update_available_payload(update.version, update.body));
    // Lives on this stack frame and is captured by reference in both callbacks, so it has to
    // outlast the download call.
    ProgressReporter progress(app, timing_of(app)->progress_interval);
    auto package = plugin::updater::download_update(
        update, [&](std::size_t length, std::optional<std::uint64_t> total) { progress.on_chunk(length, total); },
        [&] { progress.flush(); });
    if (!package) return fail(UpdateNoticeKind::UpdateFailed, package.error());

    {
        auto lifecycle = state->lifecycle.lock();
        // A restart may have begun while the download ran. The package is then dropped without a
        // notice, and installing stays set because it belongs to the restart.
        if (lifecycle->installing) return;
        lifecycle->installing = true;
    }
    state->refresh_menu(app);
    // Runs without the lifecycle lock, so the tray can still read the record during a long
    // installation; the installing mark keeps others out meanwhile.
    auto installed = plugin::updater::install_update(update, *package, format);
    {
        auto lifecycle = state->lifecycle.lock();
        // On success both marks change under the same lock that clears installing, so a reader
        // never sees the work ended without its result. On failure an update installed by an
        // earlier run keeps its mark.
        if (installed) {
            lifecycle->installed = true;
            lifecycle->manual = false;
        }
        lifecycle->installing = false;
    }
    package->clear();
    // Comes after the block above because the failure notice takes the lifecycle lock itself and
    // turns the tray to the release page, which shows only once installing is clear.
    if (!installed) return fail(UpdateNoticeKind::UpdateFailed, installed.error());
    update_notices::emit_update_event(app, interactive_now(*state), UpdateNoticeKind::Ready, update_notices::k_ready,
                                      update_notices::update_available_payload(update.version, update.body),
                                      "Update ready — restart Zentrova to install v" + update.version);
}

}  // namespace zentrova_desktop::updater
