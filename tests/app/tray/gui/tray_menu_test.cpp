// The tray as the user sees it: the menu the setup routine builds, the
// status line as statuses and approval counts arrive from other threads,
// the icon's visibility and the icon's own clicks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/packaged_runtime.hpp"
#include "tray_app.hpp"

namespace zentrova_desktop {
namespace {

using test_support::pump_until;
using tray_test::TrayApp;
namespace tmenu = tray_menu;

// Exact text of the menu down to the place where the shortcut row may come. A change of label,
// order, accelerator, check mark or enabled state must be made here too. It holds 11 top-level
// rows; the three indented ones belong to the submenu and are not counted by `rows`.
const std::string k_menu_head =
    "gateway-status \"Gateway: Checking\u2026\" (disabled)\n"
    "bundled-runtime-info \"Bundled runtime: Unavailable\" (disabled)\n"
    "> gateway-menu-* \"Gateways\"\n"
    "  gateway-focus:primary \"Primary Gateway\" <Ctrl+Digit1>\n"
    "  gateway-new:primary \"Open Primary Gateway in New Window\" <Ctrl+Alt+Digit1>\n"
    "  ---\n"
    "  gateway-manage \"Manage Gateways\u2026\"\n"
    "---\n"
    "quickchat \"Quick Chat\"\n"
    "open-dashboard \"Open Zentrova\"\n"
    "connection-settings \"Connection Settings\"\n"
    "setup-chrome-extension \"Set Up Chrome Extension\u2026\"\n"
    "check-for-updates \"Check for Updates\"\n"
    "update-action \"No update action available\" (disabled)\n"
    "[ ] start-at-login \"Start at Login\"\n"
    "[ ] keep-computer-awake \"Keep computer awake\" (disabled)\n";
// Starts with the separator, so a row put between head and tail lands right before it. The service
// items are disabled because no status has arrived when the menu is compared.
const std::string k_menu_tail =
    "---\n"
    "start-gateway \"Start Gateway\" (disabled)\n"
    "stop-gateway \"Stop Gateway\" (disabled)\n"
    "restart-gateway \"Restart Gateway\" (disabled)\n"
    "adopt-bundled-runtime \"Use bundled runtime\u2026\" (disabled)\n"
    "---\n"
    "quit \"Quit Zentrova\"\n";

// The menu as described, the Gateways submenu's fresh id written as "*".
std::string described(const korvi::TestTrayBackend& backend) {
    std::string text = backend.describe();
    const std::string prefix = "gateway-menu-";
    // Replaces exactly 36 characters after the first match. An id of another length would leave a
    // rest behind or eat into the label, and the comparison would fail.
    if (const auto at = text.find(prefix); at != std::string::npos) text.replace(at + prefix.size(), 36, "*");
    return text;
}

// Counts the top level only and does not go into children: 11 rows of the head and 5 of the tail
// make 16, and the shortcut row makes 17.
std::size_t rows(const std::vector<korvi::MenuItemSpec>& menu) {
    return static_cast<std::size_t>(std::count_if(menu.begin(), menu.end(), [](const korvi::MenuItemSpec& item) {
        return item.kind != korvi::MenuItemSpec::Kind::Separator;
    }));
}

// The three flags are plain bools in a row, so a swapped pair still compiles: installed, running,
// reachable. The label, not the phase, is what the tests expect after "Gateway: ".
cli_service::GatewayServiceStatus service_status(std::string phase, std::string label, bool installed, bool running,
                                                 bool reachable) {
    cli_service::GatewayServiceStatus status;
    status.phase = std::move(phase);
    status.status = std::move(label);
    status.installed = installed;
    status.running = running;
    status.reachable = reachable;
    return status;
}

class TrayMenu : public ::testing::Test, protected TrayApp {
protected:
    // GoogleTest calls this even after a fatal failure in the test body, so the app is stopped on
    // that path too.
    void TearDown() override { stop_app(); }
};

// This build carries no packaged runtime, so the runtime line says so.
void expect_no_packaged_runtime() {
    // A fatal assertion leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well. The runtime line in `k_menu_head` holds
    // only for such a build.
    ASSERT_FALSE(packaged_runtime::embedded_runtime_flavor()) << "these tests expect a build without a staged runtime";
}

TEST_F(TrayMenu, X11MenuHasSeventeenRowsWithTheShortcutBeforeTheSecondSeparator) {
    ASSERT_NO_FATAL_FAILURE(expect_no_packaged_runtime());
    ASSERT_NO_FATAL_FAILURE(start_app(true));
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    // `backend` stays null until the tray provider's factory has run, so the record is read after
    // `build_tray`.
    const auto record = backend->record();
    EXPECT_EQ(record->tray_id, "zentrova-main");
    EXPECT_EQ(described(*backend), k_menu_head + "[x] quickchat-shortcut \"Quick Chat shortcut\"\n" + k_menu_tail);
    EXPECT_EQ(rows(record->menu), 17u);
    // The ellipsis is one character, never three dots.
    EXPECT_EQ(backend->describe().find("..."), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(record->icon));
    EXPECT_GT(std::filesystem::file_size(record->icon), 0u);
}

TEST_F(TrayMenu, OtherSessionsHaveSixteenRowsAndNoShortcut) {
    ASSERT_NO_FATAL_FAILURE(expect_no_packaged_runtime());
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    EXPECT_EQ(described(*backend), k_menu_head + k_menu_tail);
    EXPECT_EQ(rows(backend->record()->menu), 16u);
    EXPECT_FALSE(tray->shortcut_item);
}

TEST_F(TrayMenu, StartAtLoginIsCheckedWhenTheEntryExists) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    auto autostart = handle->state<korvi::Autostart>();
    // Enabled before the menu is built, since nothing later in this test would refresh the check
    // mark.
    ASSERT_TRUE(autostart->enable());
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    EXPECT_TRUE(checked(tmenu::k_start_at_login_item));
}

TEST_F(TrayMenu, StatusLineCountsApprovalsInTheirThreeForms) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    tmenu::refresh_tray_status(*state, service_status("connected", "Connected", true, true, true));
    ASSERT_TRUE(text_becomes(tmenu::k_status_item, "Gateway: Connected"));
    struct Case {
        std::size_t count;
        const char* line;
    };
    // Zero comes after 2 and before 12, so the suffix has to disappear completely and then come
    // back; only 1 takes the singular.
    const Case cases[] = {{1, "Gateway: Connected \u00b7 1 approval pending"},
                          {2, "Gateway: Connected \u00b7 2 approvals pending"},
                          {0, "Gateway: Connected"},
                          {12, "Gateway: Connected \u00b7 12 approvals pending"}};
    for (const auto& c : cases) {
        // From a worker thread, as the monitor's poll does.
        core_test::off_main([&] {
            tmenu::set_tray_pending_approvals(*tray, c.count);
            return true;
        });
        EXPECT_TRUE(text_becomes(tmenu::k_status_item, c.line)) << c.count << ": " << text(tmenu::k_status_item);
    }
}

TEST_F(TrayMenu, StepsPostedEarlierShowTheNewestRecord) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    // Two changes before the loop runs either step: both steps render the
    // last one, so the line never goes back.
    tmenu::refresh_tray_status(*state, service_status("connected", "Connected", true, true, true));
    tmenu::set_tray_pending_approvals(*tray, 3);
    // `settle` queues its own step behind the two posted ones and so returns after both. Waiting
    // for the text could stop after the first step, when only one call is recorded.
    settle();
    EXPECT_EQ(text(tmenu::k_status_item), "Gateway: Connected \u00b7 3 approvals pending");
    // Two calls for one visible text: the first step already writes the line with 3 approvals,
    // because it reads the record when it runs, not when it was posted.
    EXPECT_EQ(calls("set_text gateway-status"), 2u);
}

TEST_F(TrayMenu, UnreachableStatusClearsThePendingApprovals) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    tmenu::refresh_tray_status(*state, service_status("connected", "Connected", true, true, true));
    tmenu::set_tray_pending_approvals(*tray, 2);
    ASSERT_TRUE(text_becomes(tmenu::k_status_item, "Gateway: Connected \u00b7 2 approvals pending"));
    tmenu::refresh_tray_status(*state, service_status("stopped", "Stopped", true, false, false));
    EXPECT_TRUE(text_becomes(tmenu::k_status_item, "Gateway: Stopped")) << text(tmenu::k_status_item);
    // The stored count itself is cleared, not just left out of the line, so a later connected
    // status does not bring back the old 2.
    EXPECT_EQ(tray->status->lock()->pending_approvals, 0u);
}

TEST_F(TrayMenu, ServiceItemsFollowTheStatus) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    EXPECT_FALSE(enabled(tmenu::k_start_item));
    struct Case {
        const char* name;
        cli_service::GatewayServiceStatus status;
        bool start, stop, restart;
    };
    // As the rows have it, Start needs an installed service that is not running, Stop a running
    // one, and Restart an installed one. The last row shows that an unreachable service can still
    // be stopped and restarted.
    const Case cases[] = {
        {"stopped and installed", service_status("stopped", "Stopped", true, false, false), true, false, true},
        {"running", service_status("connected", "Connected", true, true, true), false, true, true},
        {"not installed", service_status("notInstalled", "Not installed", false, false, false), false, false, false},
        {"loaded but unreachable", service_status("reconnecting", "Unavailable", true, true, false), false, true, true},
    };
    for (const auto& c : cases) {
        tmenu::refresh_tray_status(*state, c.status);
        ASSERT_TRUE(text_becomes(tmenu::k_status_item, "Gateway: " + c.status.status)) << c.name;
        // The matching text does not prove that the enabled flags have changed yet; this runs
        // whatever is still queued before they are read.
        settle();
        EXPECT_EQ(enabled(tmenu::k_start_item), c.start) << c.name;
        EXPECT_EQ(enabled(tmenu::k_stop_item), c.stop) << c.name;
        EXPECT_EQ(enabled(tmenu::k_restart_item), c.restart) << c.name;
        // No packaged runtime in this build: never offered.
        EXPECT_FALSE(enabled(tmenu::k_adopt_item)) << c.name;
    }
}

TEST_F(TrayMenu, AStatusBeforeTheTrayExistsIsDropped) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    // `state->tray_handle` is filled only by `build_tray`, so this status has no tray to reach.
    tmenu::refresh_tray_status(*state, service_status("connected", "Connected", true, true, true));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    settle();
    EXPECT_EQ(text(tmenu::k_status_item), "Gateway: Checking\u2026");
    // No call at all shows that the first text comes from the menu as built, not from a late step.
    EXPECT_EQ(calls("set_text gateway-status"), 0u);
}

TEST_F(TrayMenu, VisibilityChangesOnlyWhenItDiffers) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    tmenu::set_tray_visible(*state, false);
    tmenu::set_tray_visible(*state, false);
    // Read without pumping the loop: on the main thread the change takes effect at once, and the
    // second hide adds no call.
    EXPECT_EQ(calls("set_visible false"), 1u);
    EXPECT_FALSE(backend->record()->visible);
    tmenu::set_tray_visible(*state, true);
    EXPECT_TRUE(backend->record()->visible);
    // From the desktop bridge's thread the change is posted.
    core_test::off_main([&] {
        // The icon is already visible, so this adds no call. The totals below are one show, from
        // the main thread, and two hides, one from each thread.
        tmenu::set_tray_visible(*state, true);
        tmenu::set_tray_visible(*state, false);
        return true;
    });
    EXPECT_TRUE(pump_until([&] { return !backend->record()->visible; }, 30));
    settle();
    EXPECT_EQ(calls("set_visible true"), 1u);
    EXPECT_EQ(calls("set_visible false"), 2u);
}

TEST_F(TrayMenu, UpdateItemShowsWhatTheUpdaterOffers) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    tmenu::refresh_update_menu(*handle);
    settle();
    // The text is the same before and after, so the recorded call is the only sign that the
    // refresh ran.
    EXPECT_EQ(calls("set_text update-action"), 1u);
    EXPECT_EQ(text(tmenu::k_update_action_item), "No update action available");
    EXPECT_FALSE(enabled(tmenu::k_update_action_item));
}

TEST_F(TrayMenu, OnlyAReleasedLeftClickShowsTheMainWindow) {
    ASSERT_NO_FATAL_FAILURE(start_app(false));
    ASSERT_NO_FATAL_FAILURE(build_tray(false));
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    using Event = tmenu::TrayIconEvent;
    // Each event differs from the accepted one in a single field: the button, the kind, the button
    // state, and the kind again.
    const Event ignored[] = {
        {Event::Kind::click, Event::Button::right, Event::ButtonState::up},
        {Event::Kind::double_click, Event::Button::left, Event::ButtonState::up},
        {Event::Kind::click, Event::Button::left, Event::ButtonState::down},
        {Event::Kind::enter, Event::Button::left, Event::ButtonState::up},
    };
    ASSERT_TRUE(window->hide());
    for (const auto& event : ignored) {
        tmenu::on_tray_icon_event(*handle, event);
        settle();
        // A failed query counts as visible here and as hidden in the last check, so an error
        // cannot pass for the expected result in either place.
        EXPECT_FALSE(window->is_visible().value_or(true));
    }
    tmenu::on_tray_icon_event(*handle, {Event::Kind::click, Event::Button::left, Event::ButtonState::up});
    EXPECT_TRUE(pump_until([&] { return window->is_visible().value_or(false); }, 30));
}

}  // namespace
}  // namespace zentrova_desktop
