// The dashboard's "gateways" panel opens the Gateways manager window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gui_pump.hpp"
#include "routes_fixture.hpp"

namespace zentrova_desktop {
namespace {

using routes_test::k_token;
using routes_test::Routes;
using test_support::pump_until;

TEST_F(Routes, TheGatewaysPanelOpensTheManagerWindow) {
    show_gateway_page("/app/");
    bridge(dashboard_document());
    auto opened = open_panel(k_token, "gateways");
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(pump_until([&] { return handle->get_window("gateway-settings").has_value(); }));
    EXPECT_STREQ(gtk_window_get_title(handle->get_window("gateway-settings")->gtk_window()), "Gateways \u2014 Zentrova");
    // The dashboard stays where it was.
    EXPECT_EQ(main_url(), gateway("/app/"));
}

}  // namespace
}  // namespace zentrova_desktop
