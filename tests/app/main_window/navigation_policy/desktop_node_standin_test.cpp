// What the desktop node's stand-in answers until the desktop node lands; this file goes with the stand-in.
#include <gtest/gtest.h>

#include <string>

#include "navigation_policy_fixture.hpp"

namespace zentrova_desktop {
namespace {

using navigation_policy_test::NavigationPolicy;

TEST_F(NavigationPolicy, TheBridgesOwnActionsAreUnavailable) {
    const auto route = point_at("ws://127.0.0.1:1/");
    for (const std::string action : {"dashboard", "quickchat", "updates", "something-else"}) {
        auto answer = activate(route, action);
        ASSERT_FALSE(answer) << action;
        EXPECT_EQ(answer.error().message, "Desktop actions are unavailable in this build.") << action;
    }
}

}  // namespace
}  // namespace zentrova_desktop
