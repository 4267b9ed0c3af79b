// The Quick Chat shortcut and its tray item against the test's X server: a
// real global-shortcut service grabs the keys, and a second X client plays
// the other program that already holds the combination.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/tray_actions.hpp"
#include "stderr_capture.hpp"
#include "tray_app.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace zentrova_desktop {
namespace {

using test_support::StderrCapture;
using tray_test::TrayApp;
namespace tmenu = tray_menu;

// Another X client holding Ctrl+Shift+Space for as long as it lives.
class OtherClientGrab {
public:
    // XOpenDisplay(nullptr) connects to the server named by DISPLAY. If that fails, the object
    // still exists with a null display and no grab, so a test has to assert held() before it
    // relies on the conflict.
    OtherClientGrab() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        const KeyCode code = XKeysymToKeycode(m_display, XStringToKeysym("space"));
        // X keeps one grab per key, modifier set and window, so while this one stands another
        // client's request for Ctrl+Shift+Space on the root window is refused.
        XGrabKey(m_display, code, ControlMask | ShiftMask, DefaultRootWindow(m_display), False, GrabModeAsync,
                 GrabModeAsync);
        // XGrabKey only queues the request. XSync waits until the server has handled it, so the
        // grab is in force before the app makes its own attempt over a different connection.
        XSync(m_display, False);
    }
    ~OtherClientGrab() {
        // Closing the connection is what gives the keys back: the server drops a client's grabs
        // when it disconnects.
        if (m_display) XCloseDisplay(m_display);
    }
    // A copy would close the same display twice.
    OtherClientGrab(const OtherClientGrab&) = delete;
    OtherClientGrab& operator=(const OtherClientGrab&) = delete;
    bool held() const { return m_display != nullptr; }

private:
    Display* m_display;
};

// The constant is dereferenced without a check, so it has to parse as an accelerator.
korvi::Accelerator builtin() { return *korvi::parse_accelerator(quickchat_shortcut::k_builtin_accelerator); }

class TrayShortcut : public ::testing::Test, protected TrayApp {
protected:
    // A fatal assertion leaves only the function it stands in. The wrapper carries a failure in
    // start_app up to here, and GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_app(true)); }
    void TearDown() override { stop_app(); }

    std::filesystem::path disabled_mark() const { return config_dir() / quickchat_shortcut::k_shortcut_disabled_file; }
    // The file's presence is the whole mark and its content stays empty. The directory may not
    // exist yet, and the temporary stream closes at the end of its statement, so the file is on
    // disk on return.
    void mark_disabled() const {
        std::filesystem::create_directories(config_dir());
        std::ofstream(disabled_mark()) << "";
    }
    bool quickchat_enabled() const { return quickchat_state->shortcut().lock()->enabled; }
    void pick_shortcut() { backend->pick(std::string(tmenu::k_shortcut_item)); }
};

TEST_F(TrayShortcut, StartUpRegistersTheStoredShortcut) {
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    EXPECT_TRUE(checked(tmenu::k_shortcut_item));
    EXPECT_TRUE(shortcuts->is_registered(builtin()));
    EXPECT_TRUE(quickchat_enabled());
    EXPECT_EQ(quickchat_state->shortcut().lock()->accelerator, "CmdOrCtrl+Shift+Space");
}

TEST_F(TrayShortcut, StartUpWithTheShortcutTakenReportsItAndGoesOn) {
    // The rival grab has to be in place before build_tray, which is where the app tries to
    // register the shortcut.
    OtherClientGrab other;
    ASSERT_TRUE(other.held());
    StderrCapture capture;
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not register Quick Chat shortcut CmdOrCtrl+Shift+Space: "), std::string::npos)
        << written;
    ASSERT_TRUE(tray) << "the tray is built all the same";
    EXPECT_FALSE(checked(tmenu::k_shortcut_item));
    EXPECT_FALSE(shortcuts->is_registered(builtin()));
    EXPECT_FALSE(quickchat_enabled());
    EXPECT_FALSE(std::filesystem::exists(disabled_mark())) << "a failed grab is not the user's choice";
}

TEST_F(TrayShortcut, StartUpWithTheShortcutTurnedOffRegistersNothing) {
    // Written before build_tray, because the stored choice is read while the tray is built.
    mark_disabled();
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    EXPECT_FALSE(checked(tmenu::k_shortcut_item));
    EXPECT_FALSE(shortcuts->is_registered(builtin()));
    EXPECT_FALSE(quickchat_enabled());
}

TEST_F(TrayShortcut, TogglingStoresTheChoiceTheServerAgreedTo) {
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    // The shortcut starts out registered, so the first pick turns it off. Check mark, grab, Quick
    // Chat's own state and the file on disk must all agree afterwards.
    pick_shortcut();
    EXPECT_FALSE(checked(tmenu::k_shortcut_item));
    EXPECT_FALSE(shortcuts->is_registered(builtin()));
    EXPECT_FALSE(quickchat_enabled());
    EXPECT_TRUE(std::filesystem::exists(disabled_mark()));

    // The second pick undoes all four, which includes removing the file rather than rewriting it.
    pick_shortcut();
    EXPECT_TRUE(checked(tmenu::k_shortcut_item));
    EXPECT_TRUE(shortcuts->is_registered(builtin()));
    EXPECT_TRUE(quickchat_enabled());
    EXPECT_FALSE(std::filesystem::exists(disabled_mark()));
}

TEST_F(TrayShortcut, AFailedToggleLeavesThePreferenceAlone) {
    // Starting turned off leaves the keys free, so the other client can take them after the tray
    // is built and the refusal comes at the click instead of at start-up.
    mark_disabled();
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    OtherClientGrab other;
    ASSERT_TRUE(other.held());
    StderrCapture capture;
    pick_shortcut();
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not update Quick Chat shortcut: "), std::string::npos) << written;
    EXPECT_FALSE(checked(tmenu::k_shortcut_item)) << "back to the state before the click";
    EXPECT_FALSE(shortcuts->is_registered(builtin()));
    EXPECT_FALSE(quickchat_enabled());
    EXPECT_TRUE(std::filesystem::exists(disabled_mark()));
}

TEST_F(TrayShortcut, QuickChatsOwnChangeMovesTheCheckMark) {
    ASSERT_NO_FATAL_FAILURE(build_tray(true));
    // On the test's own thread the change applies before the call returns, so the check mark is
    // read without running the loop.
    tray_actions::set_quickchat_shortcut_menu_state(*state, false);
    EXPECT_FALSE(checked(tmenu::k_shortcut_item));
    // From another thread the change is posted.
    core_test::off_main([&] {
        tray_actions::set_quickchat_shortcut_menu_state(*state, true);
        return true;
    });
    // The posted change lands only when this thread's loop runs, hence pumping until the mark
    // shows instead of reading it straight away.
    EXPECT_TRUE(test_support::pump_until([&] { return checked(tmenu::k_shortcut_item); }, 30));
}

}  // namespace
}  // namespace zentrova_desktop
