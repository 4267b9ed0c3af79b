// The app's tray on the real AppIndicator library, as the program builds it
// when no other tray provider is managed: under Xvfb and the private session
// bus, where no tray host runs, the whole menu is built and changed without
// a failure.
#include <gtest/gtest.h>

#include "tray_app.hpp"

#include "app/tray_actions.hpp"

namespace zentrova_desktop {
namespace {

using tray_test::TrayApp;
namespace tmenu = tray_menu;

class AppIndicatorTray : public ::testing::Test, protected TrayApp {
protected:
    void TearDown() override { stop_app(); }
};

TEST_F(AppIndicatorTray, TheAppsMenuLoadsOnTheRealLibrary) {
    // Load it first on its own: an absent library is a machine fact, not a
    // fault of the tray.
    auto loaded = korvi::load_appindicator_backend();
    if (!loaded) GTEST_SKIP() << "libayatana-appindicator3 is not installed: " << loaded.error().message;
    loaded->reset();

    build({});
    handle->manage(std::make_shared<korvi::Autostart>(
        korvi::AutostartOptions{handle->context().identifier, "Zentrova", "/usr/bin/zentrova", {}}));
    quickchat_state = quickchat::new_quickchat_state(false);
    handle->manage(quickchat_state);
    start();
    ASSERT_FALSE(handle->try_state<korvi::TrayProvider>());

    auto built = tray_actions::build_tray_menu(*handle, state, false);
    ASSERT_TRUE(built) << built.error().message;
    auto tray_handle = *built;
    *state->tray_handle.lock() = tray_handle;
    ASSERT_TRUE(tray_handle->icon);
    EXPECT_EQ(tray_handle->icon->menu().size(), 19u) << "16 rows and 3 separators";

    cli_service::GatewayServiceStatus status;
    status.phase = "connected";
    status.status = "Connected";
    status.installed = status.running = status.reachable = true;
    tmenu::refresh_tray_status(*state, status);
    tmenu::set_tray_pending_approvals(*tray_handle, 1);
    tmenu::set_tray_visible(*state, false);
    tmenu::set_tray_visible(*state, true);
    settle();
    auto line = tray_handle->icon->find(std::string(tmenu::k_status_item));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "Gateway: Connected \u00b7 1 approval pending");
    EXPECT_TRUE(tray_handle->icon->is_visible());
    EXPECT_TRUE(tray_handle->icon->find(std::string(tmenu::k_stop_item))->enabled);

    // Gone while the loop still runs, as the library's own clean-up expects.
    state->tray_handle.lock()->reset();
    tray_handle.reset();
    settle();
}

}  // namespace
}  // namespace zentrova_desktop
