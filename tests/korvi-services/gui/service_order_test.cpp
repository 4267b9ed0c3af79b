// The application's own start: every shell service in the order the program
// adds them (single instance, deep links, start at login, global shortcut,
// opening URLs and files, process control, dialogs, window state) and the
// tray, built in an X11 session, a trivial setup, and the process ending with
// status 0 through the exit path. Runs as a death test so that the real
// App::run and its process exit are what is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "korvi/app.hpp"
#include "korvi/services/autostart.hpp"
#include "korvi/services/deep_links.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "korvi/services/opener.hpp"
#include "korvi/services/process_control.hpp"
#include "korvi/services/single_instance.hpp"
#include "korvi/services/tray.hpp"
#include "korvi/services/window_state.hpp"

namespace {

constexpr const char* identifier = "org.zentrova.service-order-test";

// Every service's object must be managed by the time the app's own setup
// runs; the setup then opens one window and asks for the exit.
platform::Result<void> trivial_setup(korvi::AppHandle app) {
    const bool managed = app.try_state<korvi::DeepLinks>() && app.try_state<korvi::Autostart>() &&
                         app.try_state<korvi::GlobalShortcut>() && app.try_state<korvi::Opener>() &&
                         app.try_state<korvi::ProcessControl>() && app.try_state<korvi::Dialogs>() &&
                         app.try_state<korvi::WindowStateStore>() && app.try_state<korvi::TrayProvider>();
    if (!managed) return platform::fail("a service's setup did not run");
    korvi::WindowRecord record;
    record.label = "main";
    if (auto window = app.create_window_without_webview(record); !window) return std::unexpected(window.error());
    app.exit(0);
    return {};
}

[[noreturn]] void run_program() {
    korvi::Builder builder;
    builder.service(korvi::single_instance_service([](korvi::AppHandle, std::vector<std::string>, std::string) {},
                                                   korvi::SingleInstanceSettings{"org.zentrova.korvi.SingleInstance",
                                                                                 "korvi-test-dbus"}))
        .service(korvi::deep_link_service({"zentrova"}))
        .service(korvi::autostart_service())
        .service(korvi::global_shortcut_service(
            [](korvi::AppHandle, const korvi::Accelerator&, korvi::ShortcutState) {},
            korvi::GlobalShortcutSettings{"korvi-test-keys"}))
        .service(korvi::opener_service())
        .service(korvi::process_service())
        .service(korvi::dialog_service([] { return std::make_unique<korvi::TestDialogBackend>(); }))
        .service(korvi::window_state_service(korvi::window_state_all, {"quickchat"}))
        .service(korvi::tray_service([]() -> platform::Result<std::unique_ptr<korvi::TrayBackend>> {
            return std::make_unique<korvi::TestTrayBackend>();
        }))
        .setup(trivial_setup)
        .on_run_event([](korvi::AppHandle&, const korvi::RunEvent& event) {
            if (event.kind == korvi::RunEvent::Kind::Exit) std::cerr << "exit event " << event.code.value_or(-1) << "\n";
        });
    korvi::Context context;
    context.identifier = identifier;
    context.product_name = "Zentrova";
    auto app = builder.build(std::move(context));
    if (!app) {
        std::cerr << "build failed: " << app.error().message << "\n";
        std::exit(3);
    }
    app->run();
}

TEST(ServiceOrder, EveryServiceBuildsAndTheProgramEndsThroughTheExitPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_program(), ::testing::ExitedWithCode(0), "exit event 0");
    // The window state written on the way out shows the exit hooks ran.
    auto dir = korvi::Paths(identifier).app_config_dir();
    ASSERT_TRUE(dir);
    korvi::WindowStateStore store(*dir / korvi::window_state_file_name, korvi::window_state_all, {});
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.labels(), std::vector<std::string>{"main"});
}

}  // namespace
