// Gateways found on the local network by DNS-SD over multicast DNS: how a
// resolved service becomes a listed Gateway (its name, host, addresses and
// TXT flags), how the list is ordered, and the stable identifier of a
// discovered Gateway's dashboard URL.
//
// Everything here is a pure function and may run on any thread. TXT values
// are data only: pages insert them as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace zentrova_desktop::discovery {

inline constexpr std::string_view k_service_type = "_zentrova-gw._tcp.local.";
inline constexpr std::string_view k_fallback_name = "Zentrova Gateway";

// One TXT property: its key and, when it has one, its value bytes.
using TxtProperty = std::pair<std::string, std::optional<std::string>>;
using TxtProperties = std::vector<TxtProperty>;

struct DiscoveredGateway {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    bool tls = false;
    std::optional<std::string> tlsFingerprintSha256;
    bool directReachable = false;
    std::optional<std::string> tailnetDns;

    friend bool operator==(const DiscoveredGateway&, const DiscoveredGateway&) = default;
};

// The page's JSON form; absent optional members are left out.
nlohmann::ordered_json to_json(const DiscoveredGateway& gateway);

// The host without one trailing dot, or nothing when it is not a plain DNS
// name or dotted IPv4 address that a URL keeps as it is.
std::optional<std::string> validate_discovered_host(std::string_view host);

// White space collapsed, one numeric suffix " (N)" and then the product
// suffix " (zentrova)" removed.
std::string clean_discovered_name(std::string_view name);

// A TXT value by key, ignoring letter case (the first match counts): trimmed
// text, absent when missing, empty or not UTF-8.
std::optional<std::string> txt_text(const TxtProperties& txt, std::string_view key);
// "1", "true" or "yes" (any case) is true; anything else false.
bool txt_flag(const TxtProperties& txt, std::string_view key);

// The listed name: the cleaned "displayName", else the instance part of the
// full service name with its escapes decoded, else "Zentrova Gateway".
std::string discovered_name(const TxtProperties& txt, std::string_view full_name);

// A resolved service as listed, or nothing when its host is not valid or it
// has no address. Addresses are sorted by their bytes, duplicates dropped.
std::optional<DiscoveredGateway> discovered_gateway(std::string_view full_name, std::string_view host,
                                                    std::uint16_t port, std::vector<std::string> addresses,
                                                    const TxtProperties& txt);

// Ascending by lowered name, host, then port; equal keys keep their order.
void sort_discovered(std::vector<DiscoveredGateway>& gateways);

// "gateway-" and 24 lower-case hex digits of the SHA-256 of
// "{scheme}://{host}:{port}" of the URL.
std::string discovered_gateway_target(const platform::url::Url& url);

}  // namespace zentrova_desktop::discovery
