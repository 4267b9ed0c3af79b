// The desktop bridge's own actions as the main thread carries them out: the
// route is checked first, then the window is brought forward.
#include <gtest/gtest.h>

#include "navigation_policy_fixture.hpp"

namespace zentrova_desktop {
namespace {

using navigation_policy_test::NavigationPolicy;

TEST_F(NavigationPolicy, TheBridgesOwnActionsCheckTheRouteFirst) {
    const auto route = point_at("ws://127.0.0.1:1/");
    for (const std::string action : {"dashboard", "quickchat"}) {
        auto stale = activate(route - 1, action);
        ASSERT_FALSE(stale) << action;
        EXPECT_EQ(stale.error().message, "Desktop Gateway changed; refresh before trying again.") << action;
        EXPECT_TRUE(activate(route, action)) << action;
    }
    auto unknown = activate(route, "something-else");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown desktop action or invalid session.");
}

}  // namespace
}  // namespace zentrova_desktop
