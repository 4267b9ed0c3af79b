// Native control authentication: instead of holding the Gateway's
// credentials, a Gateway dashboard hands the desktop the challenge its
// Gateway sent and receives the desktop's signed connect proof, with which it
// connects as this device. This module holds the challenge record and its
// checks, the re-check of what the live connection was granted, the signed
// answer, the legacy credential fields older dashboards read, and the page
// script (ui/pages/native-control-auth.js, compiled in) that forms the page
// side of the exchange.
//
// The page-side checks of origin, path and document are a courtesy to the
// dashboard; native_sign_in repeats the document's base check on every call,
// so a page that bypasses the script gains nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/device_proof.hpp"
#include "connection/gateway_identity.hpp"
#include "connection/gateway_ws.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::native_control_auth {

// What a dashboard sends as the `challenge` of a "connectAuth" message.
struct Challenge {
    std::string id;
    std::string nonce;  // signed as given, white space included
    std::uint64_t signedAt = 0;
};

inline constexpr std::size_t k_challenge_id_max_bytes = 128;
inline constexpr std::size_t k_challenge_nonce_max_bytes = 512;
inline constexpr std::uint64_t k_challenge_signed_at_max = 9'007'199'254'740'991ULL;  // 2^53 - 1

inline constexpr std::string_view k_invalid_challenge = "Invalid native authentication challenge.";
inline constexpr std::string_view k_missing_challenge = "Missing native authentication challenge.";
inline constexpr std::string_view k_grant_changed = "The native Gateway device grant changed. Reconnect the app.";
inline constexpr std::string_view k_not_accepted =
    "The Gateway has not accepted this window's sign-in. Reconnect the app.";
inline constexpr std::string_view k_configuration_unavailable = "Gateway configuration unavailable.";
inline constexpr std::string_view k_connect_first = "Connect the native app to this Gateway first.";
inline constexpr std::string_view k_invalid_address = "Invalid native Gateway address.";
inline constexpr std::string_view k_connection_changed = "The Gateway connection changed. Reload this window.";
inline constexpr std::string_view k_identity_unavailable = "Native identity unavailable.";
inline constexpr std::string_view k_native_connection_changed = "Native Gateway connection changed.";

// Reads a challenge: a JSON object with exactly the members id (string),
// nonce (string) and signedAt (unsigned integer). Anything else, a fourth
// member included, is "Invalid native authentication challenge.". The
// values themselves are judged by validate_native_auth_challenge.
platform::Result<Challenge> read_native_auth_challenge(const nlohmann::json& value);

// id 1 to 128 bytes; nonce at most 512 bytes, not blank once trimmed, no
// "|"; signedAt 1 to 2^53 - 1. Else "Invalid native authentication
// challenge.".
platform::Result<void> validate_native_auth_challenge(const Challenge& challenge);

// The shared credential an older dashboard connects with: {"token"} for a
// Token grant, {"password"} for a Password grant, {} for a device token and
// for no credential. A device token is never handed out here.
nlohmann::json legacy_auth_fields(const device_proof::ConnectAuth& auth);

// The credential to sign with: a Token or Password grant as it is; for a
// DeviceToken grant the device token stored for `gateway_key` now (it may
// have been re-issued since the hello), or "The native Gateway device grant
// changed. Reconnect the app." when none is stored for that Gateway.
platform::Result<device_proof::ConnectAuth> resolve_native_grant_auth(
    const device_proof::ConnectAuth& grant_auth, const gateway_identity::DeviceIdentityState& identity,
    std::string_view gateway_key);

// The native connect answer {auth, client, device, scopes}, the device
// object signed over the challenge's nonce and signedAt and the scopes.
platform::Result<nlohmann::json> sign_native_connect_auth(const gateway_identity::GatewayDeviceIdentity& identity,
                                                          const device_proof::ConnectAuth& auth,
                                                          const std::vector<std::string>& scopes,
                                                          const Challenge& challenge);

// The page function exactly as ui/pages/native-control-auth.js holds it.
std::string_view native_control_auth_page_function() noexcept;

// The configuration the page function is applied to:
// {base, gatewayUrl, legacyAuth, origin}.
nlohmann::json native_control_auth_config(const platform::url::Url& http_url, const platform::url::Url& gateway_url,
                                          const nlohmann::json& legacy_auth);

// The script to inject into a Gateway document: "(" page function "\n)("
// configuration ");". It carries the legacy credential, so it is handed
// only to documents of that Gateway.
std::string native_control_auth_script(const platform::url::Url& http_url, const platform::url::Url& gateway_url,
                                       const nlohmann::json& legacy_auth);

// True when `url` is an http or https URL of the same origin as `base`
// whose path is the base path (trailing "/" ignored) or lies below it.
bool url_is_within_base(const platform::url::Url& url, const platform::url::Url& base);
// The same for a document address as text; an address that does not parse
// is never within.
bool url_is_within_base(std::string_view url, const platform::url::Url& base);

// Signs a dashboard's challenge for the document at `document_url`, shown
// under connection generation `generation`. Checks, in this order: the
// challenge; the configuration lock ("Gateway configuration
// unavailable."); a configured Gateway ("Connect the native app to this
// Gateway first."); its address ("Invalid native Gateway address."); the
// same generation, a live connection, a remote target and a document within
// the Gateway's web address, ssh_tunnel::gateway_http_url ("The Gateway
// connection changed. Reload this window."); a grant ("The Gateway has not accepted this window's sign-in.
// Reconnect the app."); a loaded identity ("Native identity unavailable.").
// The configuration lock and then the identity lock are held until the
// answer is signed.
platform::Result<nlohmann::json> native_sign_in(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                std::string_view document_url, const Challenge& challenge);

// The native control script for the client's Gateway as the connection
// stands under `expected_generation`: with the grant's legacy credential
// while the connection is up, else with none. "Gateway configuration
// unavailable." without a configured Gateway (or with the lock poisoned),
// "Native Gateway connection changed." when the generation moved or the
// target is not remote, "Invalid native Gateway address." for an address
// that does not parse.
platform::Result<std::string> build_native_control_script(gateway_ws::GatewayClient& client,
                                                          std::uint64_t expected_generation);

}  // namespace zentrova_desktop::native_control_auth
