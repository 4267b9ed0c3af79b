/*
 * Turns what a gateway announces on the network into a checked record, and orders and identifies
 * such records. The host is validated first, then addresses are deduplicated, and the name and
 * flags are read from the TXT properties. A bad host or an empty address list yields no record,
 * while a poor name only leads to a fallback. Case is folded for ASCII letters only, so results do
 * not depend on the locale.
 */
#include "discovery/discovery.hpp"

#include <algorithm>
#include <numeric>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::discovery {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// One to 63 letters, digits or hyphens, with no hyphen at either end. An underscore is refused.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// "\DDD" escapes of DNS-SD instance names become their byte.
std::string decode_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
        // In "Living\032Room" the digits give 0 * 100 + 3 * 10 + 2 = 32, a space. A number above
        // 255, such as "\999", fits no byte and stays as written, as does a backslash without
        // three digits after it.
        if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (value <= 255) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// The fingerprint and tailnet name are left out when absent, not written as null.
nlohmann::ordered_json to_json(const DiscoveredGateway& gateway) {
    nlohmann::ordered_json json;
    json["name"] = gateway.name;
    json["host"] = gateway.host;
    json["port"] = gateway.port;
    json["addresses"] = gateway.addresses;
    json["tls"] = gateway.tls;
    if (gateway.tlsFingerprintSha256) json["tlsFingerprintSha256"] = *gateway.tlsFingerprintSha256;
    json["directReachable"] = gateway.directReachable;
    if (gateway.tailnetDns) json["tailnetDns"] = *gateway.tailnetDns;
    return json;
}

std::optional<std::string> validate_discovered_host(std::string_view host) {
    // Surrounding white space is refused, not trimmed away.
    if (host.empty() || platform::text::trim(host).size() != host.size()) return std::nullopt;
    // Only one closing dot is dropped: "box.local." becomes "box.local", but "box.local.." still
    // ends in an empty label and fails below. A lone "." is now empty, hence the second emptiness
    // check.
    if (host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        if (!valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    auto url = platform::url::Url::parse("https://" + std::string(host) + "/");
    // A host that the URL parser rewrites into something other than a change of case is refused,
    // so the host returned is the one a URL would really use.
    if (!url || !iequals(url->hostname(), host)) return std::nullopt;
    return std::string(host);
}

// Strips a closing counter first and the product suffix second: "Den (Zentrova) (2)" becomes "Den
// (Zentrova)" and then "Den". In the other order, "Den (2) (Zentrova)", the counter stays. Empty
// brackets count as a counter too, since no character in them fails the digit test.
std::string clean_discovered_name(std::string_view name) {
    std::string text = platform::text::collapse_white_space(name);
    if (!text.empty() && text.back() == ')') {
        const std::string_view body(text.data(), text.size() - 1);
        const auto open = body.rfind(" (");
        if (open != std::string_view::npos &&
            std::all_of(body.begin() + static_cast<std::ptrdiff_t>(open) + 2, body.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            text.resize(open);
        }
    }
    text = std::string(platform::text::trim(text));
    // 11 is the length of " (zentrova)" with its leading space.
    if (iends_with(text, " (zentrova)")) text.resize(text.size() - 11);
    return std::string(platform::text::trim(text));
}

// The first property of that name decides. If its value is missing, blank or not UTF-8, the result
// is none even when a later duplicate would be usable.
std::optional<std::string> txt_text(const TxtProperties& txt, std::string_view key) {
    for (const auto& [name, value] : txt) {
        if (!iequals(name, key)) continue;
        if (!value || !platform::text::is_valid_utf8(*value)) return std::nullopt;
        std::string trimmed(platform::text::trim(*value));
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    return std::nullopt;
}

// Anything but "1", "true" or "yes" is false, including a missing property.
bool txt_flag(const TxtProperties& txt, std::string_view key) {
    const auto value = txt_text(txt, key);
    return value && (*value == "1" || iequals(*value, "true") || iequals(*value, "yes"));
}

std::string discovered_name(const TxtProperties& txt, std::string_view full_name) {
    if (auto display = txt_text(txt, "displayName")) {
        std::string cleaned = clean_discovered_name(*display);
        if (!cleaned.empty()) return cleaned;
    }
    std::string_view instance = full_name;
    if (iends_with(instance, k_service_type)) instance.remove_suffix(k_service_type.size());
    while (!instance.empty() && instance.back() == '.') instance.remove_suffix(1);
    // Escapes are decoded before UTF-8, because one character can arrive as several of them:
    // "\195\169" is the two bytes of a single "é".
    std::string cleaned = clean_discovered_name(platform::text::decode_utf8_lossy(decode_escapes(instance)));
    return cleaned.empty() ? std::string(k_fallback_name) : cleaned;
}

std::optional<DiscoveredGateway> discovered_gateway(std::string_view full_name, std::string_view host,
                                                    std::uint16_t port, std::vector<std::string> addresses,
                                                    const TxtProperties& txt) {
    auto valid_host = validate_discovered_host(host);
    if (!valid_host) return std::nullopt;
    // unique removes only neighbouring duplicates, so the list has to be sorted first: b, a, b
    // becomes a, b. The announced order is lost.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.empty()) return std::nullopt;
    DiscoveredGateway gateway;
    gateway.name = discovered_name(txt, full_name);
    gateway.host = std::move(*valid_host);
    gateway.port = port;
    gateway.addresses = std::move(addresses);
    gateway.tls = txt_flag(txt, "gatewayTls");
    gateway.tlsFingerprintSha256 = txt_text(txt, "gatewayTlsSha256");
    gateway.directReachable = txt_flag(txt, "gatewayDirectReachable");
    gateway.tailnetDns = txt_text(txt, "tailnetDns");
    return gateway;
}

// Orders by lowercased name, then host, then port; full ties keep their earlier order. The small
// keys are sorted so that each name is lowercased once and each gateway is moved only at the end,
// by its recorded position.
void sort_discovered(std::vector<DiscoveredGateway>& gateways) {
    struct Key {
        std::string name;
        std::string host;
        std::uint16_t port;
        std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(gateways.size());
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        keys.push_back({lowered(gateways[i].name), gateways[i].host, gateways[i].port, i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.name, a.host, a.port) < std::tie(b.name, b.host, b.port);
    });
    std::vector<DiscoveredGateway> sorted;
    sorted.reserve(gateways.size());
    for (const auto& key : keys) sorted.push_back(std::move(gateways[key.position]));
    gateways = std::move(sorted);
}

std::string discovered_gateway_target(const platform::url::Url& url) {
    std::string host(url.hostname());
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = lowered(host);
    const std::string_view scheme = url.scheme();
    std::uint16_t port = 0;
    if (url.port()) {
        port = *url.port();
    } else if (scheme == "http" || scheme == "ws") {
        port = 80;
    } else if (scheme == "https" || scheme == "wss") {
        port = 443;
    } else if (scheme == "ftp") {
        port = 21;
    }
    const std::string text = std::string(scheme) + "://" + host + ":" + std::to_string(port);
    const auto digest = platform::crypto::sha256(text);
    // The first 12 bytes of the digest give 24 hex digits, so an id is 32 characters long with its
    // prefix.
    return "gateway-" + platform::crypto::hex_lower(std::span<const std::uint8_t>(digest.data(), 12));
}

}  // namespace zentrova_desktop::discovery
