/*
 * Picks the credential for a connect, signs the device proof, builds the connect parameters and
 * turns the hello's auth answer into a grant. The result of select_connect_auth feeds
 * build_connect_params, which has sign_connect_device sign the text from device_proof_payload;
 * grant_from_hello_auth later needs that same credential as `sent`. Signed text and sent
 * parameters share the client constants and the scope list, so a change to either reaches both.
 * Session keys are built separately, from the scope, agent and main key alone.
 */
#include "connection/device_proof.hpp"

#include <array>
#include "connection/connection_text.hpp"

#include <sodium.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::device_proof {
namespace {

// Only A to Z are changed, so the result does not depend on the locale.
std::string trimmed_lower(std::string_view text) {
    std::string out(platform::text::trim(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Text that is blank after trimming counts as no credential, which lets select_connect_auth move
// on to the next choice.
std::optional<platform::SecretString> trimmed_secret(std::string_view text) {
    const auto trimmed = platform::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return platform::SecretString(trimmed);
}

}  // namespace

// The order matters: the list is joined into the signed text as well as sent as "scopes".
const std::vector<std::string>& connect_scopes() {
    static const std::vector<std::string> scopes{"operator.admin", "operator.read", "operator.write",
                                                 "operator.approvals", "operator.pairing"};
    return scopes;
}

// The order of preference is the stored device token, then the password, then the token.
ConnectAuth select_connect_auth(const gateway_identity::DeviceIdentityState& state, std::string_view gateway_key,
                                const std::optional<platform::SecretString>& token,
                                const std::optional<platform::SecretString>& password) {
    const auto& identity = state.identity;
    // A device token is used only with the Gateway it was stored for; with another key it is
    // passed over.
    if (identity.deviceToken && identity.deviceTokenGateway && *identity.deviceTokenGateway == gateway_key) {
        if (auto stored = trimmed_secret(identity.deviceToken->expose()))
            return {ConnectAuth::Kind::DeviceToken, std::move(*stored)};
    }
    if (password) {
        if (auto chosen = trimmed_secret(password->expose())) return {ConnectAuth::Kind::Password, std::move(*chosen)};
    }
    if (token) {
        if (auto chosen = trimmed_secret(token->expose())) return {ConnectAuth::Kind::Token, std::move(*chosen)};
    }
    return {};
}

// For Kind::None there is no object, and build_connect_params then leaves out "auth" entirely.
std::optional<nlohmann::json> connect_auth_object(const ConnectAuth& auth) {
    const std::string text(auth.text.expose());
    switch (auth.kind) {
        case ConnectAuth::Kind::DeviceToken: return nlohmann::json{{"deviceToken", text}};
        case ConnectAuth::Kind::Token: return nlohmann::json{{"token", text}};
        case ConnectAuth::Kind::Password: return nlohmann::json{{"password", text}};
        case ConnectAuth::Kind::None: break;
    }
    return std::nullopt;
}

// The signature covers these exact bytes, so field order and separators must not change. Empty
// fields keep their place: scopes {"a","b"}, time 5, no token and nonce "n" give "|a,b|5||n|" in
// the middle.
std::string device_proof_payload(std::string_view device_id, const std::vector<std::string>& scopes,
                                 std::uint64_t signed_at, std::string_view token, std::string_view nonce) {
    std::string joined;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i) joined += ',';
        joined += scopes[i];
    }
    // Platform and device family are lowercased only here; the connect parameters carry them as
    // the constants spell them.
    return connection_text::concat("v3|", device_id, "|", k_client_id, "|", k_client_mode, "|", k_role, "|", joined, "|", signed_at, "|", token, "|", nonce, "|", trimmed_lower(k_platform), "|", trimmed_lower(k_device_family));
}

platform::Result<nlohmann::json> sign_connect_device(const gateway_identity::GatewayDeviceIdentity& identity,
                                                     const ConnectAuth& auth, std::string_view nonce,
                                                     std::uint64_t signed_at, const std::vector<std::string>& scopes) {
    auto seed = gateway_identity::decode_device_key(identity.privateKey.expose(), "private");
    if (!seed) return std::unexpected(seed.error());
    // sodium_init returns 1 when the library is already started, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) {
        // This return skips the wipe further down, so the seed is cleared here as well.
        sodium_memzero(seed->data(), seed->size());
        return platform::fail("Could not start libsodium.");
    }
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
    // The public key sent is derived from the seed, so it always belongs to the key that signs.
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed->data());
    // The expanded key is all that signing needs, so the seed is cleared as soon as it has been
    // used.
    sodium_memzero(seed->data(), seed->size());
    // A password is never part of the signed text; with it, or with no credential, the token field
    // stays empty.
    const bool token_signed = auth.kind == ConnectAuth::Kind::DeviceToken || auth.kind == ConnectAuth::Kind::Token;
    std::string payload =
        device_proof_payload(identity.deviceId, scopes, signed_at, token_signed ? auth.text.expose() : "", nonce);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), expanded.data());
    sodium_memzero(expanded.data(), expanded.size());
    // The payload can contain the token in plain text.
    platform::wipe(payload);
    // The time and nonce must be the very values that were signed, or the signature will not match
    // what is sent.
    return nlohmann::json{
        {"id", identity.deviceId},
        {"publicKey", platform::crypto::base64url_encode(std::span<const std::uint8_t>(public_key))},
        {"signature", platform::crypto::base64url_encode(std::span<const std::uint8_t>(signature))},
        {"signedAt", signed_at},
        {"nonce", std::string(nonce)},
    };
}

std::optional<NativeControlGrant> grant_from_hello_auth(const ConnectAuth& sent, const std::optional<std::string>& method,
                                                        const std::optional<std::vector<std::string>>& scopes,
                                                        const std::optional<std::string>& issued_device_token) {
    bool accepted = false;
    if (sent.kind != ConnectAuth::Kind::None) {
        // A hello that names no method counts as accepting what was sent.
        if (!method) accepted = true;
        else {
            switch (sent.kind) {
                case ConnectAuth::Kind::Token: accepted = *method == "token"; break;
                case ConnectAuth::Kind::Password: accepted = *method == "password"; break;
                case ConnectAuth::Kind::DeviceToken: accepted = *method == "device-token"; break;
                case ConnectAuth::Kind::None: break;
            }
        }
    }
    std::optional<ConnectAuth> credential;
    // An accepted credential wins over a newly issued device token. If a token was sent but the
    // method is "device-token", the issued one is used, provided it isn't blank.
    if (accepted) credential = sent;
    else if (issued_device_token) {
        if (auto issued = trimmed_secret(*issued_device_token))
            credential = ConnectAuth{ConnectAuth::Kind::DeviceToken, std::move(*issued)};
    }
    // Missing scopes mean no grant, while an empty list still gives one.
    if (!credential || !scopes) return std::nullopt;
    return NativeControlGrant{std::move(*credential), *scopes};
}

platform::Result<nlohmann::json> build_connect_params(const gateway_identity::GatewayDeviceIdentity& identity,
                                                      const ConnectAuth& auth, std::string_view nonce,
                                                      std::uint64_t timestamp, bool offer_inline_widgets) {
    nlohmann::json caps = nlohmann::json::array({"agent-kind", "health-summary"});
    if (offer_inline_widgets) caps.push_back("inline-widgets");
    // `timestamp` goes out as "signedAt"; a signing failure ends the build with its error.
    auto device = sign_connect_device(identity, auth, nonce, timestamp, connect_scopes());
    if (!device) return std::unexpected(device.error());
    nlohmann::json params{
        {"minProtocol", 4},
        {"maxProtocol", 4},
        {"client",
         {{"id", k_client_id},
          {"version", k_client_version},
          {"platform", k_platform},
          {"mode", k_client_mode},
          {"deviceFamily", k_device_family}}},
        {"caps", std::move(caps)},
        {"commands", nlohmann::json::array()},
        {"permissions", nlohmann::json::object()},
        {"role", k_role},
        {"scopes", connect_scopes()},
        {"device", std::move(*device)},
    };
    if (auto object = connect_auth_object(auth)) params["auth"] = std::move(*object);
    return params;
}

// " Global " with agent "a1" gives the key "global" and the agent separately; any other scope,
// with main key "main", gives "agent:a1:main" and no separate agent.
AgentSessionKey build_agent_session_key(std::string_view scope, std::string_view agent_id, std::string_view main_key) {
    const auto trimmed = platform::text::trim(scope);
    // The length test keeps the loop's indexes within the text and rules out longer words such as
    // "globally".
    bool global = trimmed.size() == 6;
    for (std::size_t i = 0; global && i < 6; ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        global = c == "global"[i];
    }
    if (global) return {"global", std::string(agent_id)};
    return {connection_text::concat("agent:", agent_id, ":", main_key), std::nullopt};
}

}  // namespace zentrova_desktop::device_proof
