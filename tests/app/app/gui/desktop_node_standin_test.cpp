// What the desktop node's stand-in answers until the desktop node lands; this file goes with the stand-in.
#include <gtest/gtest.h>

#include "app/blocking_tasks.hpp"
#include "app_handle_fixture.hpp"
#include "native_browser/native_browser_bridge.hpp"

namespace zentrova_desktop {
namespace {

using app_handle_test::InApp;
using app_handle_test::off_main_thread;
using native_browser_bridge::BridgedDocument;

TEST_F(InApp, DesktopSharingForTheBridgedDocumentIsRefusedByTheNode) {
    {
        auto fields = m_bridge->fields.lock();
        fields->document = BridgedDocument{"https://gateway.test/", "https://gateway.test/", "t"};
        fields->ready = true;
        fields->document_generation = 4;
    }
    auto shared_desktop =
        off_main_thread([&] { return blocking_tasks::set_desktop_sharing_for_document(*m_app, 4, true); });
    ASSERT_FALSE(shared_desktop);
    EXPECT_EQ(shared_desktop.error().message, "Desktop sharing is unavailable.");
}

}  // namespace
}  // namespace zentrova_desktop
