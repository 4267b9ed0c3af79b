// Hub links while window "main" shows no Gateway document: each one, from a
// start or a second start, brings the main window forward with the notice.
#include <gtest/gtest.h>

#include <string_view>

#include "app/deep_links.hpp"
#include "app_handle_fixture.hpp"
#include "gui_pump.hpp"

namespace zentrova_desktop {
namespace {

using app_handle_test::InApp;
using test_support::pump_until;

constexpr std::string_view k_no_gateway_document =
    "Connect to a Gateway in the main window, then open the Tessoria link again.";

TEST_F(InApp, AReviewLinkFindsNoGatewayDocument) {
    hide();
    const std::size_t before = notices().size();
    deep_links::open_review(*m_app, {"zentrova://plugins/install?name=left-pad"});
    ASSERT_TRUE(pump_until([&] { return notices().size() == before + 1; }));
    EXPECT_EQ(notices().back(), k_no_gateway_document);
}

TEST_F(InApp, EachLinkOfASecondStartFindsNoGatewayDocument) {
    hide();
    const std::size_t before = notices().size();
    deep_links::on_second_instance(*m_app,
                                   {"--hidden", "zentrova://templates/install?name=@acme/starter",
                                    "zentrova://skills/install?name=tool"},
                                   "/");
    ASSERT_TRUE(pump_until([&] { return notices().size() == before + 2; }));
    EXPECT_EQ(notices()[before], k_no_gateway_document);
    EXPECT_EQ(notices()[before + 1], k_no_gateway_document);
}

}  // namespace
}  // namespace zentrova_desktop
