// What the Gateway windows' stand-in answers until the Gateway windows land; this file goes with the stand-in.
#include <gtest/gtest.h>

#include "routes_fixture.hpp"

namespace zentrova_desktop {
namespace {

using routes_test::k_token;
using routes_test::Routes;

TEST_F(Routes, TheGatewaysPanelGetsTheManagersRefusal) {
    show_gateway_page("/app/");
    bridge(dashboard_document());
    auto opened = open_panel(k_token, "gateways");
    ASSERT_FALSE(opened);
    // The registry's own sentence, unchanged.
    EXPECT_EQ(opened.error().message, "Could not open Gateway settings.");
}

}  // namespace
}  // namespace zentrova_desktop
