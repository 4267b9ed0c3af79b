// The services as the application builder takes them: one application
// without windows, on Xvfb and the private session bus, whose setup hooks
// manage each service's object; a second start is forwarded to it and its
// callback runs on the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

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
#include "platform/process.hpp"

namespace {

TEST(ServicesApp, SetupHooksManageEveryServiceAndSecondStartsReachTheMainThread) {
    std::vector<std::vector<std::string>> forwarded;
    bool on_main = true;
    korvi::Builder builder;
    builder.service(korvi::single_instance_service([&](korvi::AppHandle app, std::vector<std::string> args, std::string) {
               on_main = on_main && app.is_main_thread();
               forwarded.push_back(std::move(args));
               if (forwarded.size() == 2) app.exit(0);
           },
           korvi::SingleInstanceSettings{"org.zentrova.korvi.SingleInstance", "korvi-test-dbus"}))
        .service(korvi::deep_link_service({"zentrova"}))
        .service(korvi::autostart_service())
        .service(korvi::global_shortcut_service({}, korvi::GlobalShortcutSettings{"korvi-test-keys"}))
        .service(korvi::opener_service())
        .service(korvi::process_service())
        .service(korvi::dialog_service([] { return std::make_unique<korvi::TestDialogBackend>(); }))
        .service(korvi::window_state_service(korvi::window_state_all, {"quickchat"}))
        .service(korvi::tray_service([]() -> platform::Result<std::unique_ptr<korvi::TrayBackend>> {
            return std::make_unique<korvi::TestTrayBackend>();
        }));
    korvi::Context context;
    context.identifier = "org.zentrova.services-test";
    context.product_name = "Zentrova";
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(app->start());
    auto handle = app->handle();
    EXPECT_TRUE(handle.try_state<korvi::SingleInstance>());
    EXPECT_TRUE(handle.try_state<korvi::DeepLinks>());
    EXPECT_TRUE(handle.try_state<korvi::Autostart>());
    EXPECT_TRUE(handle.try_state<korvi::GlobalShortcut>());
    EXPECT_TRUE(handle.try_state<korvi::Opener>());
    EXPECT_TRUE(handle.try_state<korvi::ProcessControl>());
    EXPECT_TRUE(handle.try_state<korvi::Dialogs>());
    EXPECT_TRUE(handle.try_state<korvi::WindowStateStore>());
    EXPECT_TRUE(handle.try_state<korvi::TrayProvider>());
    EXPECT_EQ(handle.state<korvi::DeepLinks>()->schemes(), std::vector<std::string>{"zentrova"});

    // Window state follows the windows: the kept label reaches the file
    // when its window goes, the generated one never does.
    for (const char* label : {"main", "gateway-0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        korvi::WindowRecord record;
        record.label = label;
        record.width = 420;
        record.height = 310;
        auto window = handle.create_window_without_webview(record);
        ASSERT_TRUE(window) << window.error().message;
        for (int i = 0; i < 50; ++i) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        ASSERT_TRUE(window->destroy());
    }
    auto store = handle.state<korvi::WindowStateStore>();
    korvi::WindowStateStore reread(store->file(), korvi::window_state_all, {});
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(reread.get("main")->width, 420);
    EXPECT_EQ(reread.get("main")->height, 310);

    // Later starts, from another thread so that the loop keeps running. The
    // first goes through the builder without a display: it can only succeed
    // when it hands over and ends before GTK starts and before the window
    // and setup hook it has would be made and run.
    std::thread second([] {
        platform::process::Command command;
        command.program = KORVI_INSTANCE_HELPER;
        command.args = {"--app", "org.zentrova.services-test"};
        command.environment.unset("DISPLAY");
        command.environment.unset("WAYLAND_DISPLAY");
        auto ran = platform::process::run_captured(command);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->status.code(), 0) << ran->stderr_bytes;
        EXPECT_EQ(ran->stderr_bytes.find("setup ran"), std::string::npos);
        command = {};
        command.program = KORVI_INSTANCE_HELPER;
        command.args = {"org.zentrova.services-test", "zentrova://dashboard"};
        ran = platform::process::run_captured(command);
        EXPECT_TRUE(ran && ran->status.success());
    });
    const int code = app->run_loop();
    second.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(on_main);
    const std::vector<std::vector<std::string>> expected{{"--app", "org.zentrova.services-test"},
                                                         {"zentrova://dashboard"}};
    EXPECT_EQ(forwarded, expected);
}

}  // namespace
