// A Gateway client as a live remote connection leaves it, for the native
// sign-in: a remote target, the state "up", a grant and a loaded identity.
// And the check that a native connect answer's device proof verifies.
#pragma once

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/device_proof.hpp"
#include "connection/gateway_identity.hpp"
#include "connection/gateway_ws.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::native_auth_testing {

using device_proof::ConnectAuth;

struct LiveClient {
    std::shared_ptr<gateway_ws::GatewayClient> client = gateway_ws::new_gateway_client();
    std::uint64_t generation = 3;
    gateway_identity::GatewayDeviceIdentity identity = gateway_identity::generate_device_identity().value();

    explicit LiveClient(std::string url, ConnectAuth grant = {ConnectAuth::Kind::Token, platform::SecretString("shared-token")},
                        std::vector<std::string> scopes = {"operator.read", "operator.write"}) {
        {
            auto config = client->config.lock();
            config->target = gateway_target::GatewayTarget::from(std::move(url), std::nullopt, std::nullopt,
                                                                std::nullopt, true);
            config->native_control_grant = device_proof::NativeControlGrant{std::move(grant), std::move(scopes)};
        }
        client->generation.store(generation);
        client->state.store(static_cast<std::uint64_t>(gateway_ws::GatewayConnectionState::Up));
        // Stored token changes are written through to a file of the test's own.
        static std::atomic<int> counter{0};
        const auto dir = std::filesystem::temp_directory_path() / ("native-auth-" + std::to_string(++counter));
        std::filesystem::create_directories(dir);
        *client->identity.lock() = gateway_identity::DeviceIdentityState{
            dir / gateway_identity::k_identity_file_name, gateway_identity::clone_device_identity(identity)};
    }
};

// Whether the answer's device object is a valid signature, by the identity,
// over the payload of these inputs.
inline bool device_proof_verifies(const nlohmann::json& device, const gateway_identity::GatewayDeviceIdentity& identity,
                                  const std::vector<std::string>& scopes, std::uint64_t signed_at,
                                  const std::string& token, const std::string& nonce) {
    if (sodium_init() < 0) return false;
    auto key = platform::crypto::base64url_decode(device.at("publicKey").get<std::string>());
    auto signature = platform::crypto::base64url_decode(device.at("signature").get<std::string>());
    auto stored = platform::crypto::base64_decode(identity.publicKey);
    if (!key || !signature || !stored || *key != *stored) return false;
    if (key->size() != crypto_sign_PUBLICKEYBYTES || signature->size() != crypto_sign_BYTES) return false;
    const std::string payload = device_proof::device_proof_payload(identity.deviceId, scopes, signed_at, token, nonce);
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                       payload.size(), key->data()) == 0;
}

}  // namespace zentrova_desktop::native_auth_testing
