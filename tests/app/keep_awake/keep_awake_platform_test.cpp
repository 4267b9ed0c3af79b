// The pure parts of idle inhibition: the portal's request path, the handle
// token, reading a Response body, and the sentence without a session bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "keep_awake/keep_awake_platform.hpp"
#include "scoped_env.hpp"

namespace zentrova_desktop {
namespace {

namespace kp = keep_awake_platform;

// The portal builds the request path from the caller's unique bus name, and a client that listens
// on a different path misses the Response signal. Every leading colon goes, but an inner one
// stays: ":a:b.c" becomes "a:b_c". The dots turn into underscores, and an empty name gives an
// empty element.
TEST(PortalRequestPath, SenderElementDropsLeadingColonsAndReplacesDots) {
    const struct {
        const char* unique;
        const char* element;
    } cases[] = {
        {":1.42", "1_42"},
        {"::1.2.3", "1_2_3"},
        {"1.5", "1_5"},
        {":a:b.c", "a:b_c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::portal_sender_element(c.unique), c.element) << c.unique;
    EXPECT_EQ(kp::portal_request_path(":1.42", "zentrova_00ff"),
              "/org/freedesktop/portal/desktop/request/1_42/zentrova_00ff");
}

TEST(PortalRequestPath, EveryTokenIsNewAndHasTheFixedForm) {
    const std::regex form("zentrova_[0-9a-f]{32}");
    const auto first = kp::new_handle_token();
    const auto second = kp::new_handle_token();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    // Nine characters of prefix and 32 hex digits make 41.
    EXPECT_EQ(first.size(), 41u);
    EXPECT_NE(first, second);
}

// Sinks the floating reference, so the caller owns the result and must unref it. The text is read
// as a format string, so it must not contain a percent sign.
GVariant* parse(const char* text) { return g_variant_ref_sink(g_variant_new_parsed(text)); }

TEST(PortalResponse, OnlyACodeAndADictionaryIsAResponse) {
    // A nonzero code is still a valid response and is returned as it is, up to the largest 32-bit
    // value. The types must match exactly: a signed code, a missing dictionary or a third element
    // is refused.
    const struct {
        const char* body;  // GVariant text form, or null for a signal without a body
        std::optional<std::uint32_t> code;  // none: refused
    } cases[] = {
        {"(uint32 0, @a{sv} {})", 0u},
        {"(uint32 2, {'uris': <['file:///x']>})", 2u},
        {"(uint32 4294967295, @a{sv} {})", 4294967295u},
        {"(uint32 0,)", std::nullopt},
        {"('0', @a{sv} {})", std::nullopt},
        {"(int32 0, @a{sv} {})", std::nullopt},
        {"(uint32 0, @a{sv} {}, 'more')", std::nullopt},
        {nullptr, std::nullopt},
    };
    const std::string prefix = "Invalid desktop portal response: ";
    for (const auto& c : cases) {
        GVariant* body = c.body ? parse(c.body) : nullptr;
        auto read = kp::read_portal_response(body);
        const std::string name = c.body ? c.body : "(no body)";
        if (c.code) {
            ASSERT_TRUE(read) << name << ": " << read.error().message;
            EXPECT_EQ(*read, *c.code) << name;
        } else {
            ASSERT_FALSE(read) << name;
            EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
            // The message must say something after the prefix, so a bare prefix with no reason
            // fails.
            EXPECT_GT(read.error().message.size(), prefix.size()) << name;
        }
        // g_variant_unref does not accept null, and the last case has no body.
        if (body) g_variant_unref(body);
    }
}

TEST(IdleInhibitionAcquisition, WithoutASessionBusTheSentenceHasNoOtherPrefix) {
    test_support::ScopedEnv env;
    // Nothing listens at this path, so the connection fails the same way whether or not the
    // machine running the test has a session bus.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zentrova-test-bus");
    auto acquired = kp::acquire_idle_inhibition({});
    ASSERT_FALSE(acquired);
    const auto& message = acquired.error().message;
    EXPECT_TRUE(message.starts_with("Could not connect to the desktop session: ")) << message;
    EXPECT_EQ(message.find("Could not keep the computer awake"), std::string::npos);
}

}  // namespace
}  // namespace zentrova_desktop
