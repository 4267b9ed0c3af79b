// The app's tray on the real AppIndicator library, as the program builds it
// when no other tray provider is managed: under Xvfb and the private session
// bus, where no tray host runs, the whole menu is built and changed without
// a failure, and the library's fallback icon finds the icon directory
// already in GTK's icon search path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "tray_app.hpp"

#include "app/tray_actions.hpp"

namespace zentrova_desktop {
namespace {

using tray_test::TrayApp;
namespace tmenu = tray_menu;

class AppIndicatorTray : public ::testing::Test, protected TrayApp {
protected:
    void TearDown() override { stop_app(); }

    // The app as the program has it when the tray is built.
    void start_real_app() {
        build({});
        handle->manage(std::make_shared<korvi::Autostart>(
            korvi::AutostartOptions{handle->context().identifier, "Zentrova", "/usr/bin/zentrova", {}}));
        quickchat_state = quickchat::new_quickchat_state(false);
        handle->manage(quickchat_state);
        start();
    }
};

// Skips only where the library file itself is absent (scripts/setup-deps
// installs it): any other failure of the back end's loading fails, a name
// the back end looks up and the library lacks included.
void expect_appindicator_backend() {
    auto loaded = korvi::load_appindicator_backend();
    if (loaded) return;
    const std::string name = "libayatana-appindicator3.so.1";
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const std::string why = dlerror();
        // The loader names the file it could not find: this one, or a
        // library this one needs, which is a broken install instead.
        if (why.starts_with(name + ": cannot open shared object file")) {
            GTEST_SKIP() << "libayatana-appindicator3 is not installed: " << why;
        }
        FAIL() << "libayatana-appindicator3 is installed but does not load: " << why;
    }
    dlclose(library);
    FAIL() << "the library loads, but its back end does not: " << loaded.error().message;
}

std::vector<std::string> icon_search_path() {
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
    std::vector<std::string> listed(paths, paths + count);
    g_strfreev(paths);
    return listed;
}

TEST_F(AppIndicatorTray, TheAppsMenuLoadsOnTheRealLibrary) {
    // Load it first on its own: an absent library is a machine fact, not a
    // fault of the tray.
    expect_appindicator_backend();
    if (IsSkipped() || HasFailure()) return;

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

// The library's fallback searches GTK's icon path for the icon directory and
// reads past the end of the list when the directory is missing; the tray
// lists it before the library can look, with the very text the library
// compares, so the fallback adds no second entry.
TEST_F(AppIndicatorTray, TheIconDirectoryIsListedBeforeTheFallbackLooksForIt) {
    expect_appindicator_backend();
    if (IsSkipped() || HasFailure()) return;
    start_real_app();

    auto built = tray_actions::build_tray_menu(*handle, state, false);
    ASSERT_TRUE(built) << built.error().message;
    auto tray_handle = std::move(*built);
    const std::string icon_dir = tray_handle->icon->icon_path().parent_path().string();
    ASSERT_TRUE(std::filesystem::path(icon_dir).is_absolute()) << icon_dir;
    // No turn of the loop yet: the library has not fallen back.
    const auto before = icon_search_path();
    EXPECT_EQ(std::count(before.begin(), before.end(), icon_dir), 1) << icon_dir;

    // The watcher is absent on the private bus; the fallback follows within
    // a fraction of a second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(icon_search_path(), before);

    // Built again (a second tray in the same process), the directory is not
    // listed twice.
    tray_handle.reset();
    settle();
    auto again = tray_actions::build_tray_menu(*handle, state, false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(icon_search_path(), before);
    again->reset();
    settle();
}

}  // namespace
}  // namespace zentrova_desktop
