// Opening a discovered Gateway: which listed entries may be reached directly,
// under which dashboard URL, and the sentences the page shows otherwise.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery_state.hpp"

namespace zentrova_desktop::discovery_state {
namespace {

// Checks how a list of discovered Gateways is turned into a dashboard URL or into a refusal
// sentence. Gateways are built by hand with entry, wrapped by snapshot_of into a Snapshot, and
// then looked up by the host, port and TLS flag a page would send. The table test covers the
// choice of URL and each refusal, while the last test checks that name lookup and URL lookup agree
// on one entry. Nothing is shared between cases, since each table row gets its own snapshot.
DiscoveredGateway entry(std::string host, std::uint16_t port, bool tls, std::vector<std::string> addresses,
                        bool direct = false) {
    DiscoveredGateway g;
    // The name carries the host, so a test can tell from the returned name which entry was
    // matched.
    g.name = "Studio " + host;
    g.host = std::move(host);
    g.port = port;
    g.tls = tls;
    g.addresses = std::move(addresses);
    g.directReachable = direct;
    // An advertised fingerprint must never change the outcome.
    g.tlsFingerprintSha256 = std::string(64, 'a');
    return g;
}

// Keys are made up from the position in the list, service-0, service-1 and so on, so even two
// equal Gateways stay two entries in the map.
std::unique_ptr<Snapshot> snapshot_of(const std::vector<DiscoveredGateway>& gateways) {
    std::map<std::string, DiscoveredGateway> entries;
    int n = 0;
    for (const auto& g : gateways) entries.emplace("service-" + std::to_string(n++), g);
    return std::make_unique<Snapshot>("discovery snapshot", std::move(entries));
}

TEST(DiscoveredDashboard, UrlsAndRefusals) {
    // The request fields stand apart from the listed entry so that a row can ask for something
    // that is not listed, such as port 444 when only 443 is.
    struct Case {
        DiscoveredGateway listed;
        std::string host;  // as the page sends it
        std::uint16_t port;
        bool tls;
        std::string url;    // empty: refused with `error`
        std::string error;
    };
    // The messages are compared as whole sentences, so a change of wording has to be made here
    // too.
    const std::string no_direct = "The discovered gateway does not advertise a direct connection.";
    const std::string unsafe = "The discovered gateway does not have a safe resolved address.";
    const std::string gone = "The discovered gateway is no longer available.";
    const std::string invalid = "The discovered gateway returned an invalid host.";
    const Case table[] = {
        // TLS: by host name, the default port left out.
        {entry("studio.local", 443, true, {"192.168.1.20"}), "studio.local", 443, true, "https://studio.local/", ""},
        {entry("gw.example.com", 8443, true, {"203.0.113.9"}), "gw.example.com", 8443, true,
         "https://gw.example.com:8443/", ""},
        // Plain: by the first private address that parses, never by name.
        {entry("studio.local", 18789, false, {"nonsense", "192.168.1.20", "10.0.0.2"}, true), "studio.local", 18789,
         false, "http://192.168.1.20:18789/", ""},
        {entry("studio.local", 80, false, {"fe80::1%eth0"}, true), "studio.local", 80, false, "http://[fe80::1]/", ""},
        // The tailnet suffix counts as saying the Gateway is reachable.
        {entry("box.tail1234.TS.NET", 18789, false, {"100.100.1.2"}), "box.tail1234.TS.NET", 18789, false,
         "http://100.100.1.2:18789/", ""},
        {entry("studio.local", 18789, false, {"192.168.1.20"}), "studio.local", 18789, false, "", no_direct},
        // One public address makes every address unsafe for plaintext.
        {entry("studio.local", 18789, false, {"192.168.1.20", "8.8.8.8"}, true), "studio.local", 18789, false, "",
         unsafe},
        {entry("gw.example.com", 18789, false, {"192.168.1.20"}, true), "gw.example.com", 18789, false, "", unsafe},
        {entry("studio.local", 18789, false, {}, true), "studio.local", 18789, false, "", unsafe},
        {entry("studio.local", 443, true, {"not an address"}), "studio.local", 443, true, "", unsafe},
        // Looked up by host, port and TLS flag together.
        {entry("studio.local", 443, true, {"192.168.1.20"}), "studio.local", 444, true, "", gone},
        {entry("studio.local", 443, true, {"192.168.1.20"}), "studio.local", 443, false, "", gone},
        {entry("studio.local", 443, true, {"192.168.1.20"}), "studio.local/x", 443, true, "", invalid},
    };
    for (const auto& c : table) {
        // Many rows share a host, so the first address is added to tell them apart. The empty
        // check comes first because front() must not be called on an empty vector.
        SCOPED_TRACE(c.listed.host + " " + (c.listed.addresses.empty() ? "" : c.listed.addresses.front()));
        auto snapshot = snapshot_of({c.listed});
        auto url = discovered_dashboard_url(*snapshot, c.host, c.port, c.tls);
        if (c.url.empty()) {
            // An ASSERT leaves the whole test, so rows after the first wrong outcome are not run.
            // It has to come before the error is read, which only a refusal has.
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().message, c.error);
        } else {
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(url->href(), c.url);
        }
    }
}

TEST(DiscoveredDashboard, NameAndIdentifierOfTheSameEntry) {
    // Both entries have the same port and TLS flag, so only the host can decide which one is
    // found.
    auto snapshot = snapshot_of({entry("studio.local", 18789, false, {"192.168.1.20"}, true),
                                 entry("other.local", 18789, false, {"192.168.1.30"}, true)});
    // The request ends in a dot and the listed host does not, yet both must count as the same
    // host.
    auto name = find_discovered_gateway(*snapshot, "studio.local.", 18789, false);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, "Studio studio.local");
    auto url = discovered_dashboard_url(*snapshot, "studio.local", 18789, false);
    ASSERT_TRUE(url);
    EXPECT_EQ(discovery::discovered_gateway_target(*url), "gateway-874fbc38fcf9ae0aa2d7aa67");

    auto missing = find_discovered_gateway(*snapshot, "gone.local", 18789, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The discovered gateway is no longer available.");
}

}  // namespace
}  // namespace zentrova_desktop::discovery_state
