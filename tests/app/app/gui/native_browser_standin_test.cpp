// What the native browser's stand-in answers until the native browser lands; this file goes with the stand-in.
#include <gtest/gtest.h>

#include "app/blocking_tasks.hpp"
#include "app_handle_fixture.hpp"
#include "native_browser/native_browser.hpp"

namespace zentrova_desktop {
namespace {

using app_handle_test::InApp;
using app_handle_test::off_main_thread;

TEST_F(InApp, AChromeSetupJobIsRefusedWithoutTheNativeBrowser) {
    auto chrome = off_main_thread([&] {
        return blocking_tasks::submit_chrome_setup_job(*m_app, native_browser::ChromeSetupJob{"inspect", 3});
    });
    ASSERT_FALSE(chrome);
    EXPECT_EQ(chrome.error().message, "Chrome setup is unavailable in this build.");
}

}  // namespace
}  // namespace zentrova_desktop
