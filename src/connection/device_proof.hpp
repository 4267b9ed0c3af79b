// The credential of one connection, the Ed25519-signed device proof over the
// Gateway's challenge, the connect request's parameters that carry both, and
// what a hello granted for native control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/gateway_identity.hpp"
#include "platform/error.hpp"
#include "platform/secret_string.hpp"

namespace zentrova_desktop::device_proof {

// kind says how text is to be read. A default-constructed value is Kind::None with default text,
// so both members have to be set together.
struct ConnectAuth {
    enum class Kind { DeviceToken, Token, Password, None };
    Kind kind = Kind::None;
    platform::SecretString text;
};

// Pairs the credential with the scopes it was granted, since a credential alone does not say what
// it may do.
struct NativeControlGrant {
    ConnectAuth auth;
    std::vector<std::string> scopes;
};

// Neither device_proof_payload nor build_connect_params takes these values as arguments, so a
// change here reaches all users of the constants without any call site changing.
inline constexpr std::string_view k_client_id = "zentrova-linux";
inline constexpr std::string_view k_client_mode = "ui";
inline constexpr std::string_view k_client_version = "0.1.0";
inline constexpr std::string_view k_platform = "linux";
inline constexpr std::string_view k_device_family = "desktop";
inline constexpr std::string_view k_role = "operator";

// Returns a reference, so a caller that wants a different list has to copy it first.
const std::vector<std::string>& connect_scopes();

// A stored device token is bound to one Gateway, so gateway_key is passed along with the state.
// The token and the password may each be absent.
ConnectAuth select_connect_auth(const gateway_identity::DeviceIdentityState& state, std::string_view gateway_key,
                                const std::optional<platform::SecretString>& token,
                                const std::optional<platform::SecretString>& password);

// The result can be empty, so callers must handle a request without an auth object.
std::optional<nlohmann::json> connect_auth_object(const ConnectAuth& auth);

// The "v3" text the device signs.
std::string device_proof_payload(std::string_view device_id, const std::vector<std::string>& scopes,
                                 std::uint64_t signed_at, std::string_view token, std::string_view nonce);

platform::Result<nlohmann::json> sign_connect_device(const gateway_identity::GatewayDeviceIdentity& identity,
                                                     const ConnectAuth& auth, std::string_view nonce,
                                                     std::uint64_t signed_at, const std::vector<std::string>& scopes);

// The hello's method, scopes and issued token may each be absent, and an empty result means no
// grant.
std::optional<NativeControlGrant> grant_from_hello_auth(const ConnectAuth& sent, const std::optional<std::string>& method,
                                                        const std::optional<std::vector<std::string>>& scopes,
                                                        const std::optional<std::string>& issued_device_token);

platform::Result<nlohmann::json> build_connect_params(const gateway_identity::GatewayDeviceIdentity& identity,
                                                      const ConnectAuth& auth, std::string_view nonce,
                                                      std::uint64_t timestamp, bool offer_inline_widgets);

struct AgentSessionKey {
    std::string session_key;
    // Absent is distinct from an empty id, so test has_value before use.
    std::optional<std::string> agent_id;
};

AgentSessionKey build_agent_session_key(std::string_view scope, std::string_view agent_id, std::string_view main_key);

}  // namespace zentrova_desktop::device_proof
