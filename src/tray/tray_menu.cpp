/*
 * Builds the app's tray icon with its menu, then keeps the menu's texts, greyed items and the
 * icon's visibility in step with the Gateway service. build_tray checks the image, creates the
 * tray and returns a TrayHandle; the refresh functions find that handle in DesktopState and do
 * nothing while the slot is empty. Service status and the approval count meet in one locked
 * TrayStatus record, and steps posted to the main loop read it and change the menu. Menu clicks
 * travel the other way, first to the Gateway windows and then to the handler given in TrayParts.
 */
#include "tray/tray_menu.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <iterator>
#include <utility>
#include <vector>

#include "core/desktop_state.hpp"
#include "core/windows.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/gateways_menus.hpp"
#include "korvi/format.hpp"
#include "korvi/services/autostart.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "platform/log.hpp"
#include "quickchat/quickchat.hpp"
#include "tray/tray_icon.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::tray_menu {

namespace {

using korvi::MenuItemSpec;

// The item ids are string views, and std::string converts from a view only when asked explicitly,
// so each use goes through here.
std::string id_of(std::string_view id) { return std::string(id); }

// The image must be what tray hosts expect of it; a broken one would leave
// an invisible icon that the user cannot reach.
platform::Result<void> check_tray_image(const std::uint8_t* bytes, std::size_t size) {
    GError* error = nullptr;
    // Naming the type makes the loader parse the bytes as PNG instead of detecting the format from
    // their content.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        std::string reason = error ? error->message : "no PNG loader";
        if (error) g_error_free(error);
        return platform::fail("Could not decode the tray image: " + reason);
    }
    // The loader may accept the bytes here and still find them incomplete at close, so both
    // results count.
    const bool written = gdk_pixbuf_loader_write(loader, bytes, size, &error) != FALSE;
    // The loader has to be closed before it is released, even after a failed write. In that case
    // error already holds a GError, and GLib requires an empty slot for a new one, so close gets
    // nullptr and the first reason survives.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
    std::string failure;
    if (!written || !closed) {
        failure = error ? error->message : "unreadable PNG";
    } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); !pixbuf) {
        failure = "no image";
    } else if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
               gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || !gdk_pixbuf_get_has_alpha(pixbuf)) {
        failure = "the image is not 32 x 32 pixels of 8-bit RGBA";
    }
    // The message was copied into failure above, so the GError can go. It is also null on success
    // and where only the image's properties were refused.
    if (error) g_error_free(error);
    // The pixbuf belongs to the loader: this releases both, which is why its size and format are
    // read earlier and it gets no unref of its own.
    g_object_unref(loader);
    if (!failure.empty()) return platform::fail("Could not decode the tray image: " + failure);
    return {};
}

// A TrayProvider found in the app's state takes precedence, and then the appindicator backend
// isn't loaded at all. Without one, a backend that fails to load ends the creation with that
// error.
platform::Result<std::unique_ptr<korvi::Tray>> create_tray(const korvi::AppHandle& app, korvi::TrayOptions options) {
    if (auto provider = app.try_state<korvi::TrayProvider>()) return provider->create(std::move(options));
    auto backend = korvi::load_appindicator_backend();
    if (!backend) return std::unexpected(backend.error());
    return korvi::Tray::create(std::move(options), std::move(*backend));
}

// The Gateways submenu comes empty; the Gateway windows fill it once the
// tray holds it.
std::vector<MenuItemSpec> tray_menu_items(const TrayParts& parts, MenuItemSpec gateways, bool starts_at_login,
                                          bool shortcut_checked) {
    // The order of the pushes is the order of the menu. Items whose enabled state depends on the
    // service start disabled and wait for refresh_tray_status, so nobody can start or stop a
    // Gateway before its state is known.
    std::vector<MenuItemSpec> menu;
    menu.push_back(MenuItemSpec::item(id_of(k_status_item), "Gateway: Checking\u2026", false));
    menu.push_back(MenuItemSpec::item(id_of(k_runtime_info_item), "Bundled runtime: " + parts.runtime_label, false));
    menu.push_back(std::move(gateways));
    menu.push_back(MenuItemSpec::separator());
    menu.push_back(MenuItemSpec::item(id_of(k_quickchat_item), "Quick Chat"));
    menu.push_back(MenuItemSpec::item(id_of(k_open_dashboard_item), "Open Zentrova"));
    menu.push_back(MenuItemSpec::item(id_of(k_connection_settings_item), "Connection Settings"));
    menu.push_back(MenuItemSpec::item(id_of(k_chrome_setup_item), "Set Up Chrome Extension\u2026"));
    menu.push_back(MenuItemSpec::item(id_of(k_check_updates_item), "Check for Updates"));
    menu.push_back(MenuItemSpec::item(id_of(k_update_action_item), "No update action available", false));
    menu.push_back(MenuItemSpec::check(id_of(k_start_at_login_item), "Start at Login", starts_at_login));
    menu.push_back(MenuItemSpec::check(id_of(k_keep_awake_item), std::string(k_keep_awake_text), false, false));
    // Left out altogether rather than greyed when shortcuts are unsupported. build_tray tests the
    // same flag before it makes a TrayItem for this id, and the two must agree, or calls would
    // name an item the menu lacks.
    if (parts.shortcut_supported) {
        menu.push_back(MenuItemSpec::check(id_of(k_shortcut_item), "Quick Chat shortcut", shortcut_checked));
    }
    menu.push_back(MenuItemSpec::separator());
    menu.push_back(MenuItemSpec::item(id_of(k_start_item), "Start Gateway", false));
    menu.push_back(MenuItemSpec::item(id_of(k_stop_item), "Stop Gateway", false));
    menu.push_back(MenuItemSpec::item(id_of(k_restart_item), "Restart Gateway", false));
    menu.push_back(MenuItemSpec::item(id_of(k_adopt_item), "Use bundled runtime\u2026", false));
    menu.push_back(MenuItemSpec::separator());
    menu.push_back(MenuItemSpec::item(id_of(k_quit_item), "Quit Zentrova"));
    return menu;
}

// A failed read is logged and counts as off: the check mark may then be wrong, but the tray still
// gets built.
bool starts_at_login(const korvi::AppHandle& app) {
    auto autostart = app.state<korvi::Autostart>();
    auto enabled = autostart->is_enabled();
    if (enabled) return *enabled;
    platform::log::line({"Could not read autostart state: ", enabled.error().message});
    return false;
}

// The stored shortcut goes into Quick Chat's state disabled; it is enabled
// only once the X server has given us the grab.
void register_stored_shortcut(const korvi::AppHandle& app, const std::optional<TrayItem>& item, bool checked) {
    // The accelerator is stored before the early return below, so Quick Chat knows it even when
    // the item is missing or unchecked and nothing is registered.
    auto quickchat_state = app.state<quickchat::QuickChatState>();
    auto stored = quickchat_shortcut::load_quickchat_shortcut(app);
    quickchat_shortcut::store_quickchat_shortcut(*quickchat_state, stored.accelerator, stored.shortcut, false);
    if (!item || !checked) return;
    auto shortcuts = app.state<korvi::GlobalShortcut>();
    auto registered = shortcuts->register_shortcut(stored.shortcut);
    if (registered) {
        quickchat_shortcut::set_quickchat_shortcut_enabled(*quickchat_state, true);
        return;
    }
    platform::log::line(
        {"Could not register Quick Chat shortcut ", stored.accelerator, ": ", registered.error().message});
    // The menu was built with the item checked, so a refused registration has to take the mark
    // back. The stored state needs no change, since it is still disabled.
    if (auto unchecked = item->set_checked(false); !unchecked) {
        platform::log::line({"Could not update Quick Chat shortcut menu state: ", unchecked.error().message});
    }
}

// Posts the status line as TrayStatus holds it when the step runs, so a
// step that runs late still shows the newest record. A refused step finds
// the loop gone, and the menu with it: nothing is left to report to.
void push_status_line(const TrayHandle& tray) {
    (void)tray.post([status = tray.status, line = tray.status_item, start = tray.start_item, stop = tray.stop_item,
                     restart = tray.restart_item] {
        TrayStatus shown;
        {
            // The inner block releases the lock before the menu calls. They work on the copy, so
            // text and enabled states come from one record even if another thread writes a newer
            // one meanwhile.
            auto guard = status->lock();
            shown = *guard;
        }
        report_item_change(line, line.set_text(status_line_text(shown)));
        const ServiceItemStates states = service_item_states(shown);
        report_item_change(start, start.set_enabled(states.start));
        report_item_change(stop, stop.set_enabled(states.stop));
        report_item_change(restart, restart.set_enabled(states.restart));
    });
}

// The lock is held from the comparison to the record's update, so two calls can't interleave. The
// new value is recorded only after the icon has accepted it; after a failure the old one stays,
// and the next call with the same value tries again instead of returning early.
void apply_visibility(TrayHandle& tray, bool visible) {
    auto recorded = tray.visible.lock();
    if (*recorded == visible) return;
    if (!tray.icon) return;
    auto changed = tray.icon->set_visible(visible);
    if (!changed) {
        platform::log::line({"Could not change desktop tray visibility: ", changed.error().message});
        return;
    }
    *recorded = visible;
}

}  // namespace

// An item doesn't keep its tray alive. The pointer returned here does so for the length of the
// caller's operation, and once the tray is gone the caller gets the k_tray_gone code, which
// report_item_change recognises and passes over.
platform::Result<std::shared_ptr<korvi::Tray>> TrayItem::tray() const {
    auto tray = m_tray.lock();
    if (!tray) return platform::fail("The tray is unavailable.", std::string(k_tray_gone));
    return tray;
}

// Takes the result of a set_* call on the item, so callers can wrap the call and need no error
// branch of their own.
void report_item_change(const TrayItem& item, const platform::Result<void>& changed) {
    // Without the tray the app is ending: nobody will see the menu again.
    if (changed || changed.error().is(k_tray_gone)) return;
    platform::log::line({"Could not update tray menu item ", item.id(), ": ", changed.error().message});
}

platform::Result<void> TrayItem::set_text(const std::string& text) const {
    auto tray = this->tray();
    if (!tray) return std::unexpected(tray.error());
    return (*tray)->set_text(m_id, text);
}

platform::Result<void> TrayItem::set_enabled(bool enabled) const {
    auto tray = this->tray();
    if (!tray) return std::unexpected(tray.error());
    return (*tray)->set_enabled(m_id, enabled);
}

platform::Result<void> TrayItem::set_checked(bool checked) const {
    auto tray = this->tray();
    if (!tray) return std::unexpected(tray.error());
    return (*tray)->set_checked(m_id, checked);
}

// Empty both when the tray is gone and when there is nothing to return for this id, so a caller
// can't tell the two apart.
std::optional<korvi::MenuItemSpec> TrayItem::current() const {
    auto tray = this->tray();
    if (!tray) return std::nullopt;
    return (*tray)->find(m_id);
}

// Queues even when called on the main thread, unlike run. The return value tells whether the step
// was accepted, not whether it has run.
bool TrayHandle::post(korvi::MainTask step) const { return app.post(std::move(step)); }

// On the main thread the step has finished when this returns true; from another thread true means
// just that it was queued. False means that the app is gone or its loop refused the step.
bool TrayHandle::run(korvi::MainTask step) const {
    auto current = app.lock();
    if (!current) return false;
    auto main = current->main_thread();
    if (!main.is_main_thread()) return main.post(std::move(step));
    step();
    return true;
}

// With the label "Running", a count of 0 gives "Gateway: Running", 1 adds "1 approval pending" and
// 3 adds "3 approvals pending".
std::string status_line_text(const TrayStatus& status) {
    std::string text = "Gateway: " + status.label;
    if (status.pending_approvals == 1) {
        text += " \u00b7 1 approval pending";
    } else if (status.pending_approvals > 1) {
        text += korvi::format(" \u00b7 {} approvals pending", status.pending_approvals);
    }
    return text;
}

// The values are start, stop and restart, in that order. An installed, running service that isn't
// stopped gives false, true, true; one that is installed and stopped gives true, false, true.
ServiceItemStates service_item_states(const TrayStatus& status) {
    return ServiceItemStates{status.stopped, status.installed && status.running, status.installed};
}

// Tells whether the service could be moved to the bundled runtime: true when it is installed and
// its program lies outside runtime_dir. An installed service with an unknown program counts as
// outside. Paths are compared as written, without touching the disk, so symbolic links and ".."
// are not resolved.
bool adopt_runtime_enabled(const std::optional<std::filesystem::path>& runtime_dir, bool installed,
                           const std::optional<std::string>& service_program) {
    if (!runtime_dir || !installed) return false;
    if (!service_program) return true;
    // Component by component: "/opt/rt-2" does not lie inside "/opt/rt".
    const std::filesystem::path program(*service_program);
    // For "/opt/rt/" the parts are "/", "opt", "rt" and an empty one. The program
    // "/opt/rt/bin/node" matches the first three, the empty part ends the loop, and the result is
    // false. The program "/opt" runs out of parts at "rt", which gives true.
    auto dir_part = runtime_dir->begin();
    auto program_part = program.begin();
    for (; dir_part != runtime_dir->end(); ++dir_part, ++program_part) {
        // A trailing separator leaves an empty last component.
        if (dir_part->empty() && std::next(dir_part) == runtime_dir->end()) break;
        if (program_part == program.end() || *program_part != *dir_part) return true;
    }
    return false;
}

platform::Result<std::shared_ptr<TrayHandle>> build_tray(const korvi::AppHandle& app,
                                                         const std::shared_ptr<DesktopState>& state, TrayParts parts) {
    const bool login = starts_at_login(app);
    const bool shortcut_checked = parts.shortcut_supported && quickchat_shortcut::load_quickchat_shortcut_disabled(app);

    // Checked before anything is created, so a bad image fails the build without leaving a tray
    // behind.
    if (auto image = check_tray_image(k_tray_icon_png.data(), k_tray_icon_png.size()); !image) {
        return std::unexpected(image.error());
    }

    // Filled once the tray exists; the handler only runs after that.
    auto context = std::make_shared<TrayMenuContext>();
    context->state = state;
    korvi::TrayOptions options;
    options.id = id_of(k_tray_id);
    options.icon_png.assign(k_tray_icon_png.begin(), k_tray_icon_png.end());
    MenuItemSpec gateways = gateway_windows::new_gateway_submenu();
    // Copied now because the spec is moved into the menu on the next line, while
    // build_gateway_menus needs the id later to find the submenu.
    const std::string gateways_id = gateways.id;
    options.menu = tray_menu_items(parts, std::move(gateways), login, shortcut_checked);
    // The handler shares the context, so the items set further down are visible to it. It holds
    // the app weakly, and an event that arrives after the app has gone does nothing.
    options.on_menu_event = [weak_app = app.weak(), context,
                             handler = std::move(parts.on_menu_event)](const std::string& id) {
        auto current = weak_app.lock();
        if (!current) return;
        on_app_menu_event(*current, id);
        if (handler) handler(*current, *context, id);
    };
    auto created = create_tray(app, std::move(options));
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<korvi::Tray> icon = std::move(*created);
    // Without its Gateways the tray still serves everything else.
    if (auto filled = gateway_windows::build_gateway_menus(app, gateway_windows::GatewayMenu{icon, gateways_id});
        !filled) {
        platform::log::line({"Could not fill the Gateways menu: ", filled.error().message});
    }

    // Captures icon by reference, so every item must be made before icon is moved into the handle
    // at the end.
    auto item = [&](std::string_view id) { return TrayItem(icon, id_of(id)); };
    context->start_at_login = item(k_start_at_login_item);
    if (parts.shortcut_supported) context->quickchat_shortcut = item(k_shortcut_item);

    // Comes after the tray and the item exist, because a refused registration unchecks that item.
    register_stored_shortcut(app, context->quickchat_shortcut, shortcut_checked);

    auto tray = std::make_shared<TrayHandle>();
    tray->status_item = item(k_status_item);
    tray->update_item = item(k_update_action_item);
    tray->keep_awake_item = item(k_keep_awake_item);
    tray->start_item = item(k_start_item);
    tray->stop_item = item(k_stop_item);
    tray->restart_item = item(k_restart_item);
    tray->adopt_item = item(k_adopt_item);
    tray->shortcut_item = context->quickchat_shortcut;
    tray->runtime_dir = std::move(parts.runtime_dir);
    tray->app = app.weak();
    // Last use of icon: from here the handle holds it, while the items made above merely refer to
    // it.
    tray->icon = std::move(icon);
    return tray;
}

// A click reports the press and the release separately; reacting to the release of the left button
// alone opens the window once per click.
void on_tray_icon_event(const korvi::AppHandle& app, const TrayIconEvent& event) {
    if (event.kind != TrayIconEvent::Kind::click || event.button != TrayIconEvent::Button::left ||
        event.button_state != TrayIconEvent::ButtonState::up) {
        return;
    }
    windows::show_main_window(app);
}

// Returns a copy of the shared pointer, so the slot is locked only briefly and the tray stays
// alive for the caller even if the slot changes. Null while no tray is stored.
std::shared_ptr<TrayHandle> current_tray(DesktopState& state) {
    auto slot = state.tray_handle.lock();
    return *slot;
}

void refresh_tray_status(DesktopState& state, const cli_service::GatewayServiceStatus& status) {
    auto tray = current_tray(state);
    if (!tray) return;
    {
        auto record = tray->status->lock();
        record->label = status.status;
        record->installed = status.installed;
        record->running = status.running;
        record->stopped = status.phase == "stopped";
        // An unreachable Gateway can't confirm its approvals, so the old count is dropped. For a
        // reachable one it stays as set_tray_pending_approvals left it.
        if (!status.reachable) record->pending_approvals = 0;
    }
    push_status_line(*tray);
    // Worked out now and captured by value, unlike the status line, which is read again when its
    // step runs.
    const bool adopt = adopt_runtime_enabled(tray->runtime_dir, status.installed, status.service_program);
    // Refused only once the loop is gone, and the menu with it.
    (void)tray->post([item = tray->adopt_item, adopt] { report_item_change(item, item.set_enabled(adopt)); });
}

void set_tray_pending_approvals(TrayHandle& tray, std::size_t count) {
    // The temporary guard lives until the end of this statement, so the record is unlocked before
    // the step is posted.
    tray.status->lock()->pending_approvals = count;
    push_status_line(tray);
}

void refresh_update_menu(const korvi::AppHandle& app) {
    auto state = app.state<DesktopState>();
    auto tray = current_tray(*state);
    if (!tray) return;
    const bool posted = app.main_thread().post([item = tray->update_item, app] {
        // The label is computed inside the step, so a late one shows the update state of that
        // moment. Text and enabled state come from the same label and can't disagree.
        const update_action::UpdateActionLabel label =
            update_action::update_action_label(updater::update_action_kind(app));
        report_item_change(item, item.set_text(label.text));
        report_item_change(item, item.set_enabled(label.enabled));
    });
    if (!posted) platform::log::line({"Could not refresh update menu: ", korvi::event_loop_unavailable});
}

// Goes through run, so a call on the main thread takes effect before it returns. The step shares
// ownership of the handle, which keeps it valid if the step is queued.
void set_tray_visible(DesktopState& state, bool visible) {
    auto tray = current_tray(state);
    if (!tray) return;
    // A refused step finds the loop gone; the icon goes with the process.
    (void)tray->run([tray, visible] { apply_visibility(*tray, visible); });
}

void on_app_menu_event(const korvi::AppHandle& app, std::string_view item_id) {
    // False for an item that is not a Gateway's: the tray's own handler,
    // which runs next, takes those.
    (void)gateway_windows::handle_gateway_menu_event(app, item_id);
}

}  // namespace zentrova_desktop::tray_menu
