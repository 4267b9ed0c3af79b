// The tray's "Keep computer awake" item with the real worker behind it: the
// session bus with the GNOME session manager stand-in (or nothing that can
// inhibit), and the preference in the Secret Service under a configuration
// file in the test's own directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/tray_actions.hpp"
#include "gui_pump.hpp"
#include "keep_awake/keep_awake.hpp"
#include "profiles/saved_gateways.hpp"
#include "support/bus_peers.hpp"
#include "tray/tray_menu.hpp"
#include "tray_app.hpp"

namespace zentrova_desktop {
namespace {

namespace ka = keep_awake;
namespace tmenu = tray_menu;
using test_support::pump_until;

// Picks the tray item as a user would and follows the choice through the worker and back into the
// menu. A pick reaches the worker through the tray backend, the worker reports a status, and the
// callback set in start_with_worker updates the item, while the tests pump the GUI until it
// settles. The store made in SetUp is shared with the worker, so a choice that should exist at
// start has to be written before start_with_worker.
class KeepAwakeTray : public ::testing::Test, protected tray_test::TrayApp {
protected:
    void SetUp() override {
        address = bus_test::env_or_empty("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_FALSE(address.empty());
        config_path = std::filesystem::path(std::getenv("TMPDIR")) / "state" / "zentrova.json";
        store = std::make_shared<saved_gateways::SavedGatewayStore>(config_path);
    }
    // The worker is shut down before the app, whose menu its callback updates. The handle is empty
    // if the app never started.
    void TearDown() override {
        if (handle) {
            if (auto keep_awake = handle->try_state<ka::KeepAwake>()) ka::shutdown_keep_awake(*keep_awake);
        }
        stop_app();
    }

    void start_with_worker() {
        // Has to be set before start_app, as it makes the worker during the app's start, once the
        // handle exists.
        make_keep_awake = [this] {
            // The weak handle keeps the callback from holding the app alive, and a status that
            // comes after the app is gone is dropped.
            auto started = ka::start_keep_awake(store, *handle, [weak = handle->weak()](ka::KeepAwakeStatus status) {
                if (auto app = weak.lock()) tray_actions::update_keep_awake_menu_item(*app, std::move(status));
            });
            EXPECT_TRUE(started) << started.error().message;
            // A failed start is already recorded as a test failure; an empty KeepAwake lets the
            // app finish starting.
            return started ? *started : std::make_shared<ka::KeepAwake>();
        };
        ASSERT_NO_FATAL_FAILURE(start_app(false));
        ASSERT_NO_FATAL_FAILURE(build_tray(false));
        // The worker's first status makes the item usable.
        ASSERT_TRUE(pump_until([&] { return enabled(tmenu::k_keep_awake_item); }, 30));
    }

    void pick(std::string_view id) { backend->pick(std::string(id)); }

    // What a later start of the program would read.
    bool stored_preference() const {
        // A second store on the same path, so the value comes from what was saved and not from
        // anything the worker's store remembers.
        saved_gateways::SavedGatewayStore fresh(config_path);
        auto read = fresh.keep_computer_awake_setting();
        EXPECT_TRUE(read) << read.error().message;
        // A failed read also gives false, but the check above has then failed the test, so it
        // cannot pass for a choice that is off.
        return read && *read;
    }

    // All three must hold in the same check, so a mark that has changed before its label or its
    // enabled state does not count as settled.
    bool settles_at(bool mark, const std::string& label) {
        return pump_until(
            [&] {
                return enabled(tmenu::k_keep_awake_item) && checked(tmenu::k_keep_awake_item) == mark &&
                       text(tmenu::k_keep_awake_item) == label;
            },
            30);
    }

    std::string address;
    std::filesystem::path config_path;
    std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    // Started only by the test that needs a working inhibitor; in the others nothing on the
    // session bus takes the request.
    bus_test::DbusMock gnome;
};

TEST_F(KeepAwakeTray, TogglesFromTheTrayHoldTheComputerAwakeAndStoreTheChoice) {
    // The mock hands out cookie 3, and the Uninhibit call checked further down must carry the same
    // number.
    ASSERT_NO_FATAL_FAILURE(gnome.start(address, "org.gnome.SessionManager", "gnome_session_manager.py",
                                        R"({"cookie": 3})"));
    // Must be listening before the worker starts, because it cannot show calls made earlier.
    bus_test::BusMonitor monitor(address);
    ASSERT_TRUE(monitor.ready());
    ASSERT_NO_FATAL_FAILURE(start_with_worker());
    EXPECT_FALSE(checked(tmenu::k_keep_awake_item));

    pick(tmenu::k_keep_awake_item);
    ASSERT_TRUE(settles_at(true, "Keep computer awake")) << text(tmenu::k_keep_awake_item);
    EXPECT_TRUE(monitor.wait_for("org.gnome.SessionManager.Inhibit ('Zentrova'"));
    EXPECT_TRUE(stored_preference());

    pick(tmenu::k_keep_awake_item);
    ASSERT_TRUE(settles_at(false, "Keep computer awake")) << text(tmenu::k_keep_awake_item);
    EXPECT_TRUE(monitor.wait_for("org.gnome.SessionManager.Uninhibit (uint32 3,)"));
    EXPECT_FALSE(stored_preference());
    EXPECT_TRUE(shown_dialogs().empty());
}

TEST_F(KeepAwakeTray, WithNothingThatCanInhibitTheItemStaysOffAndTheDialogSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(start_with_worker());
    pick(tmenu::k_keep_awake_item);
    ASSERT_TRUE(pump_until([&] { return !shown_dialogs().empty(); }, 30));
    const auto shown = shown_dialogs();
    EXPECT_EQ(shown[0].title, "Keep computer awake");
    EXPECT_TRUE(shown[0].message.starts_with("Could not keep the computer awake. ")) << shown[0].message;
    // The failed attempt is undone in the item and in the store alike, so a later start does not
    // try again.
    EXPECT_TRUE(settles_at(false, "Keep computer awake")) << text(tmenu::k_keep_awake_item);
    EXPECT_FALSE(stored_preference());
}

TEST_F(KeepAwakeTray, AStoredChoiceThatCannotBeHeldShowsTheItemInactive) {
    // Written before the worker exists, so the worker meets it as a choice from an earlier run.
    ASSERT_TRUE(store->set_keep_computer_awake(true));
    ASSERT_NO_FATAL_FAILURE(start_with_worker());
    // The mark shows the choice and the label shows its effect: the item stays checked although
    // nothing holds the computer awake.
    EXPECT_TRUE(settles_at(true, "Keep computer awake (inactive)")) << text(tmenu::k_keep_awake_item);
    ASSERT_TRUE(pump_until([&] { return !shown_dialogs().empty(); }, 30));
    EXPECT_EQ(shown_dialogs()[0].title, "Keep computer awake");

    // A toggle from there turns the choice off without asking the session.
    pick(tmenu::k_keep_awake_item);
    EXPECT_TRUE(settles_at(false, "Keep computer awake")) << text(tmenu::k_keep_awake_item);
    EXPECT_FALSE(stored_preference());
}

}  // namespace
}  // namespace zentrova_desktop
