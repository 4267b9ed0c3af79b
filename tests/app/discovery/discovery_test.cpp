// Reading resolved services into listed Gateways: naming, TXT values, host
// checks, ordering and the identifier of a discovered dashboard URL.
#include <gtest/gtest.h>

#include "discovery/discovery.hpp"

namespace {

using namespace zentrova_desktop::discovery;

// Checks the steps that turn a resolved service into a listed Gateway, each called directly with
// input written by hand. Names, TXT values and hosts are tested on their own first, then
// discovered_gateway, which brings them together and yields nothing when the host or the addresses
// will not do. The last tests fix the order of the list and the identifier made from a dashboard
// URL. No state is kept between calls, so the tests can run in any order.
TEST(DiscoveredName, CleansDisplayNamesAndInstanceNames) {
    struct Case {
        TxtProperties txt;
        // Instance names carry decimal escapes: \032 is byte 32, a space, and \195\169 are the two
        // UTF-8 bytes of one accented letter. \256 does not fit in a byte, so it stays as written.
        std::string full_name;
        std::string name;
    };
    const std::string type(k_service_type);
    // "Lab (Zentrova) (2)" loses both endings, but "Lab (2) (Zentrova)" keeps its "(2)", so a
    // number is dropped only when it comes last in the full name. "(3)" stays because nothing
    // would be left without it.
    const std::vector<Case> cases = {
        {{{"displayName", "  Studio   Gateway (2) "}}, "x." + type, "Studio Gateway"},
        {{{"displayName", "Lab (ZENTROVA)"}}, "x." + type, "Lab"},
        {{{"displayName", "(3)"}}, "x." + type, "(3)"},
        {{{"displayName", "Lab (Zentrova) (2)"}}, "x." + type, "Lab"},
        {{{"displayName", "Lab (2) (Zentrova)"}}, "x." + type, "Lab (2)"},
        {{{"DISPLAYNAME", "Upper"}}, "x." + type, "Upper"},
        {{}, "Desk\\032Box." + type, "Desk Box"},
        {{{"displayName", "   "}}, "Desk\\032Box." + type, "Desk Box"},
        {{{"displayName", std::nullopt}}, "Desk\\032Box." + type, "Desk Box"},
        {{}, type, "Zentrova Gateway"},
        {{}, "\\032." + type, "Zentrova Gateway"},
        {{}, "A\\256B." + type, "A\\256B"},
        {{}, "Caf\\195\\169." + type, "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discovered_name(c.txt, c.full_name), c.name) << c.full_name;
    }
}

TEST(TxtValues, FlagsAndTextsFollowTheReadingRules) {
    // Two keys differ only in case and disagree. Reading gatewayTls must still give TRUE and not
    // the later "no".
    const TxtProperties txt = {{"gatewayTls", "TRUE"},        {"gatewayDirectReachable", "yes"},
                               {"gatewayTlsSha256", "   "},   {"other", "1"},
                               {"GATEWAYTLS", "no"},          {"bad", "\xFF"}};
    EXPECT_TRUE(txt_flag(txt, "gatewayTls"));
    EXPECT_TRUE(txt_flag(txt, "gatewayDirectReachable"));
    EXPECT_FALSE(txt_flag({{"gatewayTls", "on"}}, "gatewayTls"));
    EXPECT_FALSE(txt_flag({{"gatewayTls", std::nullopt}}, "gatewayTls"));
    EXPECT_FALSE(txt_flag({{"gatewayTls", "2"}}, "gatewayTls"));
    EXPECT_TRUE(txt_flag({{"gatewayTls", " 1 "}}, "gatewayTls"));
    // A blank value, bytes that are not valid UTF-8 and a key that is not there all read as no
    // text.
    EXPECT_FALSE(txt_text(txt, "gatewayTlsSha256"));
    EXPECT_FALSE(txt_text(txt, "bad"));
    EXPECT_FALSE(txt_text(txt, "tailnetDns"));

    auto gateway = discovered_gateway("x._zentrova-gw._tcp.local.", "host.local", 1, {"10.0.0.5"}, txt);
    ASSERT_TRUE(gateway);
    const auto json = to_json(*gateway);
    EXPECT_FALSE(json.contains("tlsFingerprintSha256"));
    EXPECT_FALSE(json.contains("tailnetDns"));
    // Comparing the whole dump also fixes the order of the keys, which separate lookups would not
    // notice.
    EXPECT_EQ(json.dump(),
              R"({"name":"x","host":"host.local","port":1,"addresses":["10.0.0.5"],"tls":true,"directReachable":true})");
}

TEST(DiscoveredHost, AcceptsPlainNamesOnly) {
    // A DNS label may have at most 63 characters, so this one is too long by one.
    const std::string long_label(64, 'a');
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefghi.";
    // The loop stops at 260 characters and the cut leaves 254, one more than a name may have.
    // Labels of nine letters make sure that the total length alone is the reason for refusal.
    long_name.resize(254);
    if (long_name.back() == '.') long_name.back() = 'x';
    // Only a single final dot is removed, and upper case is kept. The form 0x7f.1 is refused
    // because some address parsers read it as 127.0.0.1.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Gateway.local.", "Gateway.local"},
        {"192.168.1.20", "192.168.1.20"},
        {"", std::nullopt},
        {" gateway.local", std::nullopt},
        {"a..local", std::nullopt},
        {"-a.local", std::nullopt},
        {long_label + ".local", std::nullopt},
        {"fe80::1", std::nullopt},
        {"under_score.local", std::nullopt},
        {"0x7f.1", std::nullopt},
        {long_name + ".", std::nullopt},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(validate_discovered_host(host), expected) << host;
    }
}

TEST(DiscoveredGateway, AddressesAreSortedOnceAndRequired) {
    // Three addresses go in, out of order and with one repeated, and two come out.
    auto gateway = discovered_gateway("x.", "h.local", 1, {"192.168.1.20", "10.0.0.5", "10.0.0.5"}, {});
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
    EXPECT_FALSE(discovered_gateway("x.", "h.local", 1, {}, {}));
    EXPECT_FALSE(discovered_gateway("x.", "bad_host.local", 1, {"10.0.0.5"}, {}));
}

TEST(DiscoveredGateway, SortsByLoweredNameThenHostThenPort) {
    auto make = [](std::string name, std::string host, std::uint16_t port) {
        DiscoveredGateway g;
        g.name = std::move(name);
        g.host = std::move(host);
        g.port = port;
        return g;
    };
    // Lowered, three names are equal, so host "a" comes first in spite of its port 9, and ports 1
    // and 2 then order the remaining two. The listed names keep their own case.
    std::vector<DiscoveredGateway> list = {make("beta", "h", 1), make("Alpha", "h", 2), make("Alpha", "h", 1),
                                           make("alpha", "a", 9)};
    sort_discovered(list);
    EXPECT_EQ(list[0], make("alpha", "a", 9));
    EXPECT_EQ(list[1], make("Alpha", "h", 1));
    EXPECT_EQ(list[2], make("Alpha", "h", 2));
    EXPECT_EQ(list[3], make("beta", "h", 1));
}

TEST(DiscoveredGatewayTarget, IsAPureFunctionOfSchemeHostAndPort) {
    auto id = [](const std::string& text) { return discovered_gateway_target(*platform::url::Url::parse(text)); };
    // The literal pins the identifier, so any change in how it is computed fails here.
    EXPECT_EQ(id("http://192.168.1.20:18789/"), "gateway-874fbc38fcf9ae0aa2d7aa67");
    EXPECT_EQ(id("https://Studio.local:18789/"), id("https://studio.local:18789/"));
    EXPECT_EQ(id("https://192.168.1.20/"), id("https://192.168.1.20:443/"));
    // Host and port are the same on both sides, so only the scheme can make the difference.
    EXPECT_NE(id("https://192.168.1.20/"), id("http://192.168.1.20:443/"));
    EXPECT_EQ(id("http://studio.local./"), id("http://studio.local:80/"));
    // The prefix "gateway-" has 8 characters and 24 more follow it.
    EXPECT_EQ(id("http://studio.local/").size(), 8U + 24U);
}

}  // namespace
