// What the tray's items do when the user picks them, and the tray-side
// services that other parts of the app call: the keep-awake item's updates,
// the Quick Chat shortcut item, start at login and the tray's error dialogs.
//
// Every action runs on the main thread inside the tray's menu callback and
// returns without waiting for long work: that is queued on the Gateway
// operation queue, started on a thread or the async run time, or handed to
// the keep-awake worker.
#pragma once

#include <string>
#include <string_view>

#include "core/desktop_state.hpp"
#include "keep_awake/keep_awake.hpp"
#include "korvi/app.hpp"
#include "tray/tray_menu.hpp"

namespace zentrova_desktop::tray_actions {

// Builds the tray with the application's own parts, the actions below bound
// to its menu. Main thread, from the setup routine.
platform::Result<std::shared_ptr<tray_menu::TrayHandle>> build_tray_menu(const korvi::AppHandle& app,
                                                                         const std::shared_ptr<DesktopState>& state,
                                                                         bool x11_session);

// The tray's error dialogs: "Saved Gateways" (0) and "Keep computer awake" (1).
enum class TrayErrorKind { saved_gateways = 0, keep_awake = 1 };

// Dispatches a pick on the whole item id; ids the tray does not own (the
// Gateways submenu's) are left alone. Main thread.
void handle_tray_menu_event(const korvi::AppHandle& app, const tray_menu::TrayMenuContext& context,
                            const std::string& id);

// Flips start at login and puts the item's check mark where the entry now
// is. Main thread.
void toggle_autostart(const korvi::AppHandle& app, const tray_menu::TrayItem& item);

// The keep-awake item's click: back to the recorded mark, disabled until
// the worker reports. Main thread.
void toggle_keep_awake_item(const korvi::AppHandle& app, DesktopState& state);

// Registers or unregisters the Quick Chat shortcut and stores the choice
// only when the X server agreed. Main thread.
void toggle_quickchat_shortcut(const korvi::AppHandle& app, const tray_menu::TrayItem& item);

// The keep-awake worker's report after each step. Any thread: the item
// update is posted to the main thread.
void update_keep_awake_menu_item(const korvi::AppHandle& app, keep_awake::KeepAwakeStatus status);

// Quick Chat turned its shortcut on or off from its page: the item follows.
// Any thread.
void set_quickchat_shortcut_menu_state(DesktopState& state, bool checked);

// Prints "{title}: {message}" and shows an error dialog without waiting for
// the user. Main thread.
void show_tray_error_dialog(const korvi::AppHandle& app, TrayErrorKind kind, const std::string& message);

// The body of the thread that "Use bundled runtime…" starts: checks the
// selection and the CLI, stages the packaged runtime and asks the user;
// every outcome is a dialog.
void prompt_bundled_runtime_adoption(korvi::AppHandle app);

}  // namespace zentrova_desktop::tray_actions
