/*
 * Turns a picked tray item into work, and keeps the menu's marks in step with the settings behind
 * them. A pick enters through the dispatcher that the build step binds to the menu; from there it
 * changes a setting in place, queues a service action, or starts a thread or task. Toggles read
 * the real state first, try the change, and set the mark from the outcome. Keep-awake spans two
 * threads: the click greys the item out and asks the worker, and the worker's report, posted back
 * to the main thread, enables it again. The quitting flag in the desktop state is shared by these
 * paths and stops late menu updates.
 */
#include "app/tray_actions.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app_events.hpp"
#include "app/operation_host.hpp"
#include "app/service_operations.hpp"
#include "core/app_runtime.hpp"
#include "korvi/services/autostart.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "main_window/main_window.hpp"
#include "native_browser/chrome_setup.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "quickchat/quickchat.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_adoption.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::tray_actions {

namespace {

using tray_menu::report_item_change;
using tray_menu::TrayItem;
namespace gq = gateway_operation_queue;

// A mark that cannot be set is logged and nothing more. Callers do not undo the shortcut change
// for it, because the mark is just display.
void report_shortcut_mark(const platform::Result<void>& marked) {
    if (!marked) platform::log::line({"Could not update Quick Chat shortcut menu state: ", marked.error().message});
}

// The action is carried out later, off the queue, so returning from here says nothing about
// whether the service has changed state.
void queue_service_action(const korvi::AppHandle& app, cli_records::GatewayAction action) {
    auto queue = app.state<gq::GatewayOperationQueue>();
    // A closed queue means the app is quitting; the status line catches up
    // with the next status it is given.
    (void)gq::enqueue_gateway_operation(*queue, gateway_operation::ServiceActionOperation{action});
}

void check_for_updates(const korvi::AppHandle& app) {
    // The window comes up before the run time is looked for, so the pick has a visible effect even
    // when the check cannot start.
    windows::show_main_window(app);
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) {
        platform::log::line({"Could not check for updates: ", runtime.error().message});
        return;
    }
    (*runtime)->spawn(updater::run_update_flow(app));
}

// Not joined: every outcome of the prompt is a dialog of its own. Like the
// exit thread, it keeps no name of its own.
void start_adoption_prompt(const korvi::AppHandle& app) {
    // The lambda holds its own copy of the handle, because the detached thread goes on after the
    // caller's reference is gone.
    auto thread = platform::spawn_thread({.name = {}}, [app] { prompt_bundled_runtime_adoption(app); });
    if (!thread) platform::fatal("failed to spawn thread");
    thread->detach();
}

void quit(const korvi::AppHandle& app, const std::shared_ptr<DesktopState>& state) {
    // The other ways out race on the same flag; only the first runs the
    // sequence.
    if (state->quitting.exchange(true)) return;
    // Reached with the flag already set, so code that tests quitting, such as
    // toggle_keep_awake_item, leaves the menu alone while the sequence runs.
    app_events::begin_quit(state, app, 0);
}

// The prompt's view of the running app.
class AppAdoptionHost final : public runtime_adoption::AdoptionHost {
public:
    explicit AppAdoptionHost(korvi::AppHandle app) : m_app(std::move(app)) {}

    // Read afresh on each call: the prompt has its own thread, and a quit can begin on another one
    // while it works.
    bool quitting() const override { return m_app.state<DesktopState>()->quitting.load(); }

    cli_location::CliResult<cli_location::LocalCli> cached_local_cli() override {
        // The cached lookup is translated for the adoption code: a hit is returned as it is, the
        // not-found kind becomes NotFound with no text, and any other failure becomes Run with its
        // message kept.
        auto found = desktop_state::with_cli_lock(*m_app.state<DesktopState>());
        if (found) return *found;
        if (found.error().is(desktop_state::k_cli_not_found))
            return cli_location::cli_fail({cli_location::CliError::Kind::NotFound, {}});
        return cli_location::cli_fail({cli_location::CliError::Kind::Run, found.error().message});
    }

    platform::Result<runtime_selection::BundledRuntime> stage_bundled_runtime() override {
        return service_operations::app_runtime_services(m_app).stage_runtime();
    }

    void show_bundled_runtime_dialog(std::string message) override {
        operation_host::show_bundled_runtime_dialog(m_app, std::move(message));
    }

    void ask_bundled_runtime_adoption(runtime_adoption::AdoptionRequest request) override {
        service_operations::ask_bundled_runtime_adoption(m_app, std::move(request));
    }

private:
    korvi::AppHandle m_app;
};

// The directory the packaged runtime is staged in: the store directory that
// holds the runtime's executable.
std::optional<std::filesystem::path> staged_runtime_dir() {
    auto executable = packaged_runtime::embedded_runtime_dir();
    if (!executable) return std::nullopt;
    const auto& manifest = packaged_runtime::embedded_manifest();
    if (!manifest) return std::nullopt;
    std::filesystem::path dir = *executable;
    // Goes up one directory for each component of the manifest's relative path. With an executable
    // at /store/abc/bin/tool and a manifest path of bin/tool, two steps leave /store/abc. This
    // relies on the full path ending in the manifest's path.
    for (const auto& part : std::filesystem::path(manifest->runtime.executable)) {
        (void)part;
        dir = dir.parent_path();
    }
    return dir;
}

}  // namespace

void handle_tray_menu_event(const korvi::AppHandle& app, const tray_menu::TrayMenuContext& context,
                            const std::string& id) {
    namespace ids = tray_menu;
    // The menu context does not keep the state alive. The strong reference taken here holds it for
    // the whole dispatch, and a pick that arrives after the state is gone is ignored.
    auto state = context.state.lock();
    if (!state) return;
    if (id == ids::k_quit_item) {
        quit(app, state);
    } else if (id == ids::k_quickchat_item) {
        quickchat::show_quickchat(app);
    } else if (id == ids::k_open_dashboard_item) {
        main_window::open_dashboard(app);
    } else if (id == ids::k_connection_settings_item) {
        if (auto opened = main_window::open_connection_settings(*state, app, true); !opened) {
            platform::log::line({"Could not open Connection Settings: ", opened.error().message});
        }
    } else if (id == ids::k_chrome_setup_item) {
        chrome_setup::schedule_chrome_setup(*state, app, std::nullopt, true);
    } else if (id == ids::k_check_updates_item) {
        check_for_updates(app);
    } else if (id == ids::k_update_action_item) {
        updater::perform_update_action(app, false);
    } else if (id == ids::k_start_at_login_item) {
        toggle_autostart(app, context.start_at_login);
    } else if (id == ids::k_keep_awake_item) {
        toggle_keep_awake_item(app, *state);
    } else if (id == ids::k_shortcut_item) {
        // The context may carry no shortcut item, and the toggle needs one to mark.
        if (context.quickchat_shortcut) toggle_quickchat_shortcut(app, *context.quickchat_shortcut);
    } else if (id == ids::k_start_item) {
        queue_service_action(app, cli_records::GatewayAction::start);
    } else if (id == ids::k_stop_item) {
        queue_service_action(app, cli_records::GatewayAction::stop);
    } else if (id == ids::k_restart_item) {
        queue_service_action(app, cli_records::GatewayAction::restart);
    } else if (id == ids::k_adopt_item) {
        start_adoption_prompt(app);
    }
}

void toggle_autostart(const korvi::AppHandle& app, const TrayItem& item) {
    auto autostart = app.state<korvi::Autostart>();
    auto enabled = autostart->is_enabled();
    if (!enabled) {
        platform::log::line({"Could not read autostart state: ", enabled.error().message});
        return;
    }
    // The direction comes from the entry just read, not from the item's mark, which the click may
    // already have flipped.
    auto changed = *enabled ? autostart->disable() : autostart->enable();
    if (changed) {
        // On success the mark is the opposite of what was read: an entry found enabled was
        // disabled, so the mark is cleared.
        report_item_change(item, item.set_checked(!*enabled));
        return;
    }
    platform::log::line({"Could not update autostart state: ", changed.error().message});
    // Nothing changed, so the mark goes back to the state read at the start.
    report_item_change(item, item.set_checked(*enabled));
}

void toggle_keep_awake_item(const korvi::AppHandle& app, DesktopState& state) {
    if (state.quitting.load()) return;
    auto tray = tray_menu::current_tray(state);
    // The tray may be missing. The request still goes to the worker then, and just the menu steps
    // are skipped.
    if (tray) {
        // The click already flipped the mark; it shows the preference until
        // the worker reports the outcome.
        const auto& item = tray->keep_awake_item;
        report_item_change(item, item.set_checked(tray->keep_awake_preference.load()));
        // Greyed out so that a second click cannot queue another toggle before the first is
        // answered.
        report_item_change(item, item.set_enabled(false));
    }
    auto keep_awake = app.state<keep_awake::KeepAwake>();
    auto sent = keep_awake::toggle_keep_awake(*keep_awake);
    if (sent) return;
    // A request that was not sent brings no report, so the item has to be enabled here or it would
    // stay grey.
    if (tray) report_item_change(tray->keep_awake_item, tray->keep_awake_item.set_enabled(true));
    show_tray_error_dialog(app, TrayErrorKind::keep_awake, sent.error().message);
}

void toggle_quickchat_shortcut(const korvi::AppHandle& app, const TrayItem& item) {
    auto quickchat_state = app.state<quickchat::QuickChatState>();
    auto shortcut = quickchat_shortcut::current_quickchat_shortcut(*quickchat_state);
    if (!shortcut) {
        platform::log::line("Could not read Quick Chat shortcut state");
        return;
    }
    auto shortcuts = app.state<korvi::GlobalShortcut>();
    // The shortcut service decides the direction, not the item's mark or the stored setting. The
    // value is kept so that a failed change can put the mark back.
    const bool was_registered = shortcuts->is_registered(*shortcut);
    auto changed = was_registered ? shortcuts->unregister(*shortcut) : shortcuts->register_shortcut(*shortcut);
    if (!changed) {
        platform::log::line({"Could not update Quick Chat shortcut: ", changed.error().message});
        report_shortcut_mark(item.set_checked(was_registered));
        return;
    }
    // Asked again instead of assuming the opposite of was_registered, so the mark shows what the
    // service holds after the change.
    const bool enabled = shortcuts->is_registered(*shortcut);
    quickchat_shortcut::persist_quickchat_shortcut_disabled(app, enabled);
    quickchat_shortcut::set_quickchat_shortcut_enabled(*quickchat_state, enabled);
    report_shortcut_mark(item.set_checked(enabled));
}

void update_keep_awake_menu_item(const korvi::AppHandle& app, keep_awake::KeepAwakeStatus status) {
    const bool posted = app.main_thread().post([app, status = std::move(status)] {
        auto state = app.state<DesktopState>();
        // Tested inside the posted step because a quit can begin between the posting and the
        // moment it runs.
        if (state->quitting.load()) return;
        if (auto tray = tray_menu::current_tray(*state)) {
            // Stored before the item is touched: toggle_keep_awake_item restores the mark from
            // this value at the next click.
            tray->keep_awake_preference.store(status.preference_on);
            const auto& item = tray->keep_awake_item;
            report_item_change(item, item.set_checked(status.preference_on));
            // Wanted but not in effect. With the preference on and no inhibition held the item
            // shows the inactive text; with the preference off it shows the plain text, whatever
            // is held.
            const bool inactive = status.preference_on && !status.inhibition_held;
            report_item_change(item, item.set_text(std::string(inactive ? tray_menu::k_keep_awake_inactive_text
                                                                        : tray_menu::k_keep_awake_text)));
            // Ends the wait that toggle_keep_awake_item began by disabling the item.
            report_item_change(item, item.set_enabled(true));
        }
        using Message = keep_awake::KeepAwakeStatus::Message;
        // Outside the tray check, so a failure is still shown when there is no tray.
        if (status.message_kind == Message::store_failed) {
            show_tray_error_dialog(app, TrayErrorKind::saved_gateways, status.message);
        } else if (status.message_kind == Message::inhibit_failed) {
            show_tray_error_dialog(app, TrayErrorKind::keep_awake, status.message);
        }
    });
    if (!posted) platform::log::line({"Could not update Keep computer awake: ", korvi::event_loop_unavailable});
}

void set_quickchat_shortcut_menu_state(DesktopState& state, bool checked) {
    // Without a tray or a shortcut item there is no mark to follow, and the call does nothing.
    // Otherwise the step carries its own copy of the item, so it does not depend on this local
    // pointer.
    auto tray = tray_menu::current_tray(state);
    if (!tray || !tray->shortcut_item) return;
    // A refused step finds the loop gone, and the menu with it.
    (void)tray->run([item = *tray->shortcut_item, checked] { report_shortcut_mark(item.set_checked(checked)); });
}

void show_tray_error_dialog(const korvi::AppHandle& app, TrayErrorKind kind, const std::string& message) {
    const char* title = kind == TrayErrorKind::saved_gateways ? "Saved Gateways" : "Keep computer awake";
    // Logged before the dialog is requested, so the text is on record even if the dialog does not
    // appear.
    platform::log::line({title, ": ", message});
    korvi::MessageDialog dialog;
    dialog.title = title;
    dialog.message = message;
    dialog.kind = korvi::MessageKind::Error;
    // Refused only for button labels, and this dialog sets none.
    (void)app.state<korvi::Dialogs>()->message(std::move(dialog));
}

void prompt_bundled_runtime_adoption(korvi::AppHandle app) {
    // The host lives on this thread's stack and is passed by reference, so the refresh must be
    // done with it by the time it returns.
    AppAdoptionHost host(std::move(app));
    runtime_adoption::refresh_bundled_runtime_status(host);
}

platform::Result<std::shared_ptr<tray_menu::TrayHandle>> build_tray_menu(const korvi::AppHandle& app,
                                                                         const std::shared_ptr<DesktopState>& state,
                                                                         bool x11_session) {
    tray_menu::TrayParts parts;
    // Outside an X11 session the parts say that the shortcut is not supported.
    parts.shortcut_supported = x11_session;
    parts.runtime_label = std::string(runtime_adoption::runtime_flavor_label(packaged_runtime::embedded_runtime_flavor()));
    // Empty when the embedded runtime or its manifest cannot be read; the tray is built all the
    // same.
    parts.runtime_dir = staged_runtime_dir();
    parts.on_menu_event = &handle_tray_menu_event;
    return tray_menu::build_tray(app, state, std::move(parts));
}

}  // namespace zentrova_desktop::tray_actions
