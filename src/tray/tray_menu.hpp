// The tray icon and its menu: the icon "zentrova-main", the status line of
// the local Gateway with the pending approvals, and the items whose text,
// check mark or enabled state change while the app runs. The tray is built
// once by the setup routine and lives until the process exits; everything
// later reaches it through the TrayHandle in DesktopState.
//
// Threads: the tray itself is touched on the main thread only. The status
// line, the update item and the visibility may be changed from any thread:
// they update their records under short locks and post the item changes to
// the main thread, never waiting for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvi/app.hpp"
#include "korvi/services/tray.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "runtime/cli_service.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::tray_menu {

inline constexpr std::string_view k_tray_id = "zentrova-main";

// Item ids.
inline constexpr std::string_view k_status_item = "gateway-status";
inline constexpr std::string_view k_runtime_info_item = "bundled-runtime-info";
inline constexpr std::string_view k_quickchat_item = "quickchat";
inline constexpr std::string_view k_open_dashboard_item = "open-dashboard";
inline constexpr std::string_view k_connection_settings_item = "connection-settings";
inline constexpr std::string_view k_chrome_setup_item = "setup-chrome-extension";
inline constexpr std::string_view k_check_updates_item = "check-for-updates";
inline constexpr std::string_view k_update_action_item = "update-action";
inline constexpr std::string_view k_start_at_login_item = "start-at-login";
inline constexpr std::string_view k_keep_awake_item = "keep-computer-awake";
inline constexpr std::string_view k_shortcut_item = "quickchat-shortcut";
inline constexpr std::string_view k_start_item = "start-gateway";
inline constexpr std::string_view k_stop_item = "stop-gateway";
inline constexpr std::string_view k_restart_item = "restart-gateway";
inline constexpr std::string_view k_adopt_item = "adopt-bundled-runtime";
inline constexpr std::string_view k_quit_item = "quit";

inline constexpr std::string_view k_keep_awake_text = "Keep computer awake";
inline constexpr std::string_view k_keep_awake_inactive_text = "Keep computer awake (inactive)";

// The kind of the failure of every TrayItem call once the tray is gone.
inline constexpr std::string_view k_tray_gone = "tray_gone";

// One item of the tray's menu. Main thread only. The reference does not keep
// the tray alive: once the tray is gone every call fails (kind k_tray_gone)
// and does nothing.
class TrayItem {
public:
    TrayItem() = default;
    TrayItem(std::weak_ptr<korvi::Tray> tray, std::string id) : m_tray(std::move(tray)), m_id(std::move(id)) {}

    const std::string& id() const noexcept { return m_id; }
    platform::Result<void> set_text(const std::string& text) const;
    platform::Result<void> set_enabled(bool enabled) const;
    platform::Result<void> set_checked(bool checked) const;
    // The item as the tray holds it now.
    std::optional<korvi::MenuItemSpec> current() const;

private:
    platform::Result<std::shared_ptr<korvi::Tray>> tray() const;

    std::weak_ptr<korvi::Tray> m_tray;
    std::string m_id;
};

// An item change that did not take is one line on standard error: the item
// keeps its old look until its next change, and nothing else depends on it.
// A tray that is gone (the app is ending) is not worth that line.
void report_item_change(const TrayItem& item, const platform::Result<void>& changed);

// What the status line shows.
struct TrayStatus {
    std::string label = "Checking\u2026";
    std::size_t pending_approvals = 0;
    bool installed = false;
    bool running = false;
    bool stopped = false;
};

// "Gateway: {label}", with " · 1 approval pending" or " · {n} approvals
// pending" when approvals wait.
std::string status_line_text(const TrayStatus& status);

struct ServiceItemStates {
    bool start = false;
    bool stop = false;
    bool restart = false;
};
ServiceItemStates service_item_states(const TrayStatus& status);

// Whether offering the packaged runtime makes sense: the runtime's directory
// is known, the service is installed, and it does not already run a program
// from inside that directory (compared component by component).
bool adopt_runtime_enabled(const std::optional<std::filesystem::path>& runtime_dir, bool installed,
                           const std::optional<std::string>& service_program);

class TrayHandle {
public:
    TrayHandle() = default;
    TrayHandle(const TrayHandle&) = delete;
    TrayHandle& operator=(const TrayHandle&) = delete;

    std::shared_ptr<korvi::Tray> icon;
    TrayItem status_item;
    std::shared_ptr<platform::Guarded<TrayStatus>> status =
        std::make_shared<platform::Guarded<TrayStatus>>("tray status mutex poisoned");
    TrayItem update_item;
    TrayItem keep_awake_item;
    TrayItem start_item;
    TrayItem stop_item;
    TrayItem restart_item;
    TrayItem adopt_item;
    platform::Guarded<bool> visible{"tray visibility mutex poisoned", true};
    // Absent outside X11 sessions.
    std::optional<TrayItem> shortcut_item;
    // The keep-awake preference last reported by the keep-awake worker.
    std::atomic<bool> keep_awake_preference{false};
    // Where the packaged runtime is staged; fixed for the life of the process.
    std::optional<std::filesystem::path> runtime_dir;
    // The app, for the main-thread steps; weak, since the app's state owns
    // this handle.
    korvi::WeakAppHandle app;

    // Queues a step on the main thread; false when the app or its loop is
    // gone. Never waits.
    bool post(korvi::MainTask step) const;
    // Runs the step at once on the main thread, else posts it.
    bool run(korvi::MainTask step) const;
};

// What the menu-event handler captures. It keeps no strong reference to the
// desktop state, which owns the tray that owns the handler.
struct TrayMenuContext {
    std::weak_ptr<DesktopState> state;
    TrayItem start_at_login;
    std::optional<TrayItem> quickchat_shortcut;
};
using TrayMenuHandler =
    std::function<void(const korvi::AppHandle& app, const TrayMenuContext& context, const std::string& id)>;

// What the tray's build needs from the rest of the application.
struct TrayParts {
    // True when the global-shortcut service exists (X11 sessions).
    bool shortcut_supported = false;
    // "JIT", "AOT (experimental)" or "Unavailable".
    std::string runtime_label;
    std::optional<std::filesystem::path> runtime_dir;
    TrayMenuHandler on_menu_event;
};

// The build itself: the items, the icon, and the registration of the Quick
// Chat shortcut. The tray comes from the managed korvi::TrayProvider when
// there is one, else from the AppIndicator back end.
platform::Result<std::shared_ptr<TrayHandle>> build_tray(const korvi::AppHandle& app,
                                                         const std::shared_ptr<DesktopState>& state, TrayParts parts);

// An event of the icon itself. The shell's tray back end delivers none on
// this desktop (AppIndicator has no icon clicks); the record is for a back
// end that does.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState button_state = ButtonState::up;
};
// A released left click shows the main window; everything else is ignored.
void on_tray_icon_event(const korvi::AppHandle& app, const TrayIconEvent& event);

// The one entry for a new service state: the tray's status line. Any
// thread; never waits for the main thread. Without a tray nothing happens.
void refresh_tray_status(DesktopState& state, const cli_service::GatewayServiceStatus& status);
// The number of distinct pending approval requests on the status line. Any
// thread; takes no lock of DesktopState.
void set_tray_pending_approvals(TrayHandle& tray, std::size_t count);
// Relabels the update item for what the updater offers now. Any thread.
void refresh_update_menu(const korvi::AppHandle& app);
// Shows or hides the icon; a failed change is reported and tried again by
// the next call. Any thread: off the main thread the change is posted there.
void set_tray_visible(DesktopState& state, bool visible);

// Every menu item id of the application goes to the Gateway windows.
void on_app_menu_event(const korvi::AppHandle& app, std::string_view item_id);

// The tray handle, or none before the setup routine stored it. The lock is
// released before this returns.
std::shared_ptr<TrayHandle> current_tray(DesktopState& state);

}  // namespace zentrova_desktop::tray_menu
