// Remote Gateways: the connection record every part of the program passes
// around, its checks, the Gateway URL policy (which URLs are accepted, which
// hosts may be reached without TLS), SSH targets and connection identity.
// Pure functions; any thread. The remote settings kept in the shared
// configuration file are remote_gateway_settings.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/secret_string.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::remote_gateway {

using platform::Result;
using platform::SecretString;

// The Gateway port on an SSH host when none is given.
inline constexpr std::uint16_t k_default_remote_port = 18789;
// Names under this suffix belong to the private mesh network and count as
// private hosts.
inline constexpr std::string_view k_tailnet_dns_suffix = ".ts.net";

struct RemoteGatewayRequest {
    std::string transport;  // "direct" or "ssh"
    std::optional<std::string> url;
    std::optional<std::string> sshTarget;
    std::optional<SecretString> token;
    std::optional<SecretString> password;
    std::optional<std::uint16_t> remotePort;
    std::optional<std::string> tlsFingerprint;

    friend bool operator==(const RemoteGatewayRequest&, const RemoteGatewayRequest&) = default;
};

struct SshTarget {
    std::string destination;  // "user@host" or "host"
    std::optional<std::uint16_t> port;

    friend bool operator==(const SshTarget&, const SshTarget&) = default;
};

// Whether a credential is missing or only white space: a blank token or
// password counts as none given.
bool is_blank_secret(const std::optional<SecretString>& text);

// The configured remote Gateway as the main page sees it: no credentials.
struct RemoteGatewaySummary {
    std::string transport;
    std::optional<std::string> url;
    std::optional<std::string> sshTarget;
    std::optional<std::uint16_t> remotePort;

    friend bool operator==(const RemoteGatewaySummary&, const RemoteGatewaySummary&) = default;
};

// The JSON forms: the request's seven keys in table order (absent as null);
// a page may also send the positional array of seven values.
const platform::json::Record<RemoteGatewayRequest>& remote_gateway_request_record();
// The summary's four keys in table order, absent as null.
const platform::json::Record<RemoteGatewaySummary>& remote_gateway_summary_record();

// --- checks and normal forms -------------------------------------------------

Result<> validate_remote_gateway_request(const RemoteGatewayRequest& request);

// The URL as the connection will use it: http and https become ws and wss;
// credentials, queries and fragments are refused, and so is plaintext to a
// host that is not local or private.
Result<platform::url::Url> check_gateway_url_policy(std::string_view text);

// localhost, names under ".local" or the tailnet suffix, and private,
// loopback, link-local and shared-space addresses. `host` as a URL parser
// gives it (IPv6 in brackets is fine).
bool is_local_or_private_host(std::string_view host);
bool is_private_ip_address(const platform::url::Ipv4Address& address);
// IPv4-mapped addresses are not private here, whatever they map.
bool is_private_ip_address(const platform::url::Ipv6Address& address);

Result<SshTarget> parse_ssh_target(std::string_view text);

// Trimmed; empty becomes absent.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);
std::optional<SecretString> normalize_optional_text(const std::optional<SecretString>& text);

// 64 hexadecimal digits after trimming; case kept.
Result<std::string> normalize_tls_fingerprint(std::string_view text);

// Whether remote settings as the configuration file stores them (possibly
// edited by hand) describe the same connection as `request`.
bool same_remote_connection(const nlohmann::json& stored, const RemoteGatewayRequest& request);

struct ConnectionIdentity {
    RemoteGatewayRequest request;  // normalized
    std::string identity;
};
// The normalized request and the text that names its connection: the
// serialized URL for "direct", "ssh://{target}/{remote port}" for "ssh".
Result<ConnectionIdentity> connection_identity(RemoteGatewayRequest request);

// What a window shows as the Gateway's address.
Result<std::string> ssh_gateway_display_url(const RemoteGatewayRequest& request,
                                            const platform::url::Url& gateway_url);

}  // namespace zentrova_desktop::remote_gateway
