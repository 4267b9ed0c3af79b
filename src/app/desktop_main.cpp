#include "app/desktop_main.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>
#include <glib.h>

#include "app/app_commands.hpp"
#include "app/app_events.hpp"
#include "app/deep_links.hpp"
#include "app/quit_signals.hpp"
#include "app/setup_app.hpp"
#include "core/app_runtime.hpp"
#include "korvi/services/autostart.hpp"
#include "korvi/services/deep_links.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "korvi/services/opener.hpp"
#include "korvi/services/process_control.hpp"
#include "korvi/services/single_instance.hpp"
#include "korvi/services/window_state.hpp"
#include "notify/notify.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "quickchat/quickchat.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::desktop_main {

namespace {

// The names the shell's services take from the product: the interface a
// second start calls and the shared D-Bus thread (15 bytes, all the kernel
// keeps of a thread name), which also reads the shortcut's X connection.
constexpr std::string_view k_single_instance_interface = "org.zentrova.korvi.SingleInstance";
constexpr std::string_view k_dbus_thread_name = "zentrova-dbus";

constexpr std::uint32_t k_all_window_state = korvi::window_state_size | korvi::window_state_position |
                                             korvi::window_state_maximized | korvi::window_state_visible |
                                             korvi::window_state_decorations | korvi::window_state_fullscreen;

// The program's two refusals to start: one line on standard error, then the
// status, before any window or service exists that would need an orderly end.
[[noreturn]] void refuse_start(int status, std::string_view line) {
    platform::log::line(line);
    std::exit(status);
}

app_context::AppContext build_context_on_its_thread(const std::function<app_context::AppContext()>& build) {
    auto thread = platform::spawn_thread(platform::ThreadOptions{std::string(app_context::context_thread_name),
                                                                 app_context::context_thread_stack_size, nullptr},
                                         [&build] { return build(); });
    if (!thread) platform::fatal("unable to create thread with 8MiB stack");
    auto context = thread->join();
    if (!context) refuse_start(101, "the generated Korvi `Context` panicked during creation");
    return std::move(*context);
}

bool variable_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

bool is_x11_session() {
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) {
        if (g_ascii_strcasecmp(type, "x11") == 0) return true;
    }
    return !variable_set("WAYLAND_DISPLAY") && variable_set("DISPLAY");
}

void desktop_main(DesktopMainOptions options) {
    // Two allocator arenas for the whole process, before any thread starts.
    // The C library would give each thread that allocates an arena of its
    // own, up to eight per CPU, and what a thread frees stays in its arena,
    // of no use to the others: with a score of threads, most of them asleep
    // after start-up, that was half a megabyte held for nothing. The main
    // loop keeps the main arena; the others share the second, each with its
    // per-thread cache in front of it.
    (void)mallopt(M_ARENA_MAX, 2);
    auto build = options.build_context ? options.build_context : [] {
        return app_context::build_app_context(app_context::compiled_asset_table());
    };
    app_context::AppContext context = build_context_on_its_thread(build);

    if (context.shell.identifier == app_context::aot_test_identifier) {
        refuse_start(1, "AOT test app isolation failed: The AOT test profile and app identifier must be built "
                        "together.");
    }

    if (XInitThreads() == 0) platform::fatal("Could not initialize X11 thread safety.");
    g_set_application_name("Zentrova");

    const bool x11_session = is_x11_session();
    auto quickchat_state = quickchat::new_quickchat_state(x11_session);
    auto shortcut_state = quickchat_state;

    std::vector<std::string> schemes{std::string(app_context::deep_link_scheme)};
    korvi::Builder builder;
    builder.service(korvi::single_instance_service(
        &deep_links::on_second_instance,
        korvi::SingleInstanceSettings{std::string(k_single_instance_interface), std::string(k_dbus_thread_name)}));
    builder.service(korvi::deep_link_service(schemes));
    builder.service(korvi::autostart_service({}));
    if (x11_session) {
        builder.service(korvi::global_shortcut_service(
            [shortcut_state](korvi::AppHandle app, const korvi::Accelerator& accelerator, korvi::ShortcutState state) {
                quickchat::on_quickchat_shortcut(shortcut_state, app, accelerator, state);
            },
            korvi::GlobalShortcutSettings{.thread_name = {}, .dbus_thread_name = std::string(k_dbus_thread_name)}));
    }
    builder.service(notify::notification_service());
    builder.service(korvi::opener_service());
    builder.service(updater::build_updater_plugin());
    builder.service(korvi::process_service());
    builder.service(korvi::dialog_service());
    builder.service(korvi::window_state_service(k_all_window_state, {std::string(quickchat::k_quickchat_label)}));

    builder.setup([quickchat_state, x11_session](korvi::AppHandle app) {
        return setup_app::setup_app(app, quickchat_state, x11_session);
    });
    builder.command_handler(&app_commands::dispatch_app_command);
    builder.on_window_event(&app_events::handle_window_event);
    builder.enable_test_control(options.enable_test_control);

    auto app = builder.build(std::move(context.shell));
    if (!app) platform::fatal("Zentrova desktop app failed: " + app.error().message);

    auto runtime = platform::async::Runtime::start();
    if (!runtime) platform::fatal("Zentrova desktop app failed: " + runtime.error().message);
    app->handle().manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));

    if (options.on_built) options.on_built(app->handle());
    quit_signals::QuitSignals quit_signals(app->handle());
    app->run(&app_events::handle_run_event);
}

}  // namespace zentrova_desktop::desktop_main
