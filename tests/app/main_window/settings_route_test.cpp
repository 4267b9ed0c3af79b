// The dashboard's settings routes, worked out from the bridged document's
// address alone.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "main_window/main_window_routes.hpp"

namespace zentrova_desktop {
namespace {

TEST(SettingsRoute, BuildsTheRouteOnTheDocumentAddress) {
    struct Case {
        const char* base;
        const char* panel;
        const char* route;
    };
    const Case cases[] = {
        // The query and fragment of the page go; one trailing slash is not
        // an extra segment.
        {"https://gw.example/app/?session=main&x=1#chat", "ai-setup", "https://gw.example/app/settings/model-setup"},
        {"https://gw.example/app/", "permissions", "https://gw.example/app/settings/device/permissions"},
        {"https://gw.example/app", "ai-setup", "https://gw.example/app/settings/model-setup"},
        {"http://127.0.0.1:18789/", "permissions", "http://127.0.0.1:18789/settings/device/permissions"},
        {"http://127.0.0.1:18789", "ai-setup", "http://127.0.0.1:18789/settings/model-setup"},
        // The base's own path stays encoded as it was.
        {"https://gw.example/a%20b/", "ai-setup", "https://gw.example/a%20b/settings/model-setup"},
    };
    for (const auto& c : cases) {
        auto route = main_window_routes::open_settings_route(c.base, c.panel);
        ASSERT_TRUE(route) << c.base << " " << c.panel << ": " << route.error().message;
        ASSERT_TRUE(std::holds_alternative<platform::url::Url>(*route)) << c.base;
        EXPECT_EQ(std::get<platform::url::Url>(*route).href(), c.route) << c.base << " " << c.panel;
    }
}

TEST(SettingsRoute, GatewaysPanelOpensTheManagerWhateverTheAddress) {
    for (const char* base : {"https://gw.example/app/?x=1", "mailto:x", "not a url"}) {
        auto route = main_window_routes::open_settings_route(base, "gateways");
        ASSERT_TRUE(route) << base;
        EXPECT_TRUE(std::holds_alternative<main_window_routes::OpenGatewaysManager>(*route)) << base;
    }
}

TEST(SettingsRoute, RefusesUnknownPanelsAndAddressesWithoutPath) {
    struct Case {
        const char* base;
        const char* panel;
        std::string_view error;
    };
    const Case cases[] = {
        {"https://gw.example/app/", "AI-SETUP", main_window_routes::k_panel_unsupported},
        {"https://gw.example/app/", "Permissions", main_window_routes::k_panel_unsupported},
        {"https://gw.example/app/", "ai-setup ", main_window_routes::k_panel_unsupported},
        {"https://gw.example/app/", "", main_window_routes::k_panel_unsupported},
        {"https://gw.example/app/", "model-setup", main_window_routes::k_panel_unsupported},
        // The panel decides first: an unknown one is refused as such.
        {"mailto:x", "chat", main_window_routes::k_panel_unsupported},
        {"mailto:x", "ai-setup", main_window_routes::k_gateway_url_invalid},
        {"data:text/html,hi", "permissions", main_window_routes::k_gateway_url_invalid},
        {"not a url", "ai-setup", main_window_routes::k_gateway_url_invalid},
        {"", "permissions", main_window_routes::k_gateway_url_invalid},
    };
    for (const auto& c : cases) {
        auto route = main_window_routes::open_settings_route(c.base, c.panel);
        ASSERT_FALSE(route) << c.base << " '" << c.panel << "'";
        EXPECT_EQ(route.error().message, c.error) << c.base << " '" << c.panel << "'";
    }
}

}  // namespace
}  // namespace zentrova_desktop
