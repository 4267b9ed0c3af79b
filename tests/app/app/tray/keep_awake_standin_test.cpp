// What the keep-awake stand-in answers until keep-awake lands; this file goes with the stand-in.
#include <gtest/gtest.h>

#include <string>

#include "stderr_capture.hpp"
#include "tray/tray_menu.hpp"
#include "tray_actions_fixture.hpp"

namespace zentrova_desktop {
namespace {

using test_support::StderrCapture;
using tray_actions_test::TrayActions;

TEST_F(TrayActions, TheKeepAwakeToggleIsRefusedWithoutIdleSleepControl) {
    first_keep_awake_report(false);
    StderrCapture capture;
    pick(tray_menu::k_keep_awake_item);
    const std::string written = capture.finish();
    auto shown = shown_dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Idle-sleep control is unavailable.");
    EXPECT_NE(written.find("Keep computer awake: Idle-sleep control is unavailable.\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace zentrova_desktop
