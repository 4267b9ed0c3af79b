// The device identity: the Ed25519 key pair this desktop proves itself with,
// kept in one small JSON file together with the one device token a Gateway
// issued to it. Loading checks the file, moves a damaged one aside and makes
// a fresh identity; every write replaces the file atomically.
//
// A symbolic link that is at the path when the load looks is followed, and
// its target secured and read. Whatever is put in place of the file after
// that look is never followed: the file is opened without following a link,
// and secured and read through that one descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/secret_string.hpp"

namespace zentrova_desktop::gateway_identity {

inline constexpr std::uint8_t k_identity_version = 1;
inline constexpr std::size_t k_identity_max_bytes = 65536;
inline constexpr std::string_view k_identity_file_name = "quickchat-gateway-device.json";

struct GatewayDeviceIdentity {
    std::uint8_t version = k_identity_version;
    std::string deviceId;
    std::string publicKey;         // standard padded base64
    platform::SecretString privateKey;  // standard padded base64 of the seed
    std::uint64_t createdAtMs = 0;
    std::optional<platform::SecretString> deviceToken;
    std::optional<std::string> deviceTokenGateway;
};

struct DeviceIdentityState {
    std::filesystem::path path;
    GatewayDeviceIdentity identity;
};

// What the parser found: an identity, a damage reason, or another version.
struct DamageReason {
    std::string text;
};
struct VersionRefusal {
    unsigned version = 0;
};
using ParsedIdentity = std::variant<GatewayDeviceIdentity, DamageReason, VersionRefusal>;

using Key = std::array<std::uint8_t, 32>;

platform::Result<DeviceIdentityState> load_or_create_device_identity(const std::filesystem::path& path);
ParsedIdentity parse_device_identity(std::string_view bytes);
platform::Result<GatewayDeviceIdentity> generate_device_identity();
platform::Result<void> persist_device_identity(const std::filesystem::path& path, const GatewayDeviceIdentity& identity);
platform::Result<GatewayDeviceIdentity> quarantine_device_identity(const std::filesystem::path& path,
                                                                   std::string_view reason);
std::string device_fingerprint(const Key& public_key);
// label: "private" or "public". The caller wipes the key it gets.
platform::Result<Key> decode_device_key(std::string_view text, std::string_view label);
platform::Result<void> store_device_token(DeviceIdentityState& state, std::string_view gateway_key,
                                          std::string_view token);
platform::Result<void> clear_device_token(DeviceIdentityState& state, std::string_view gateway_key);
GatewayDeviceIdentity clone_device_identity(const GatewayDeviceIdentity& identity);

// The compact JSON text of the file; wiped by the caller.
std::string encode_device_identity(const GatewayDeviceIdentity& identity);

namespace testing {
// Runs `step` in every load after the path has been inspected and before it
// is opened, while this object lives: tests put something else in place of
// the file there, as another process could.
class ScopedAfterInspect {
public:
    explicit ScopedAfterInspect(std::function<void()> step);
    ~ScopedAfterInspect();
    ScopedAfterInspect(const ScopedAfterInspect&) = delete;
    ScopedAfterInspect& operator=(const ScopedAfterInspect&) = delete;

private:
    std::function<void()> m_previous;
};
}  // namespace testing

}  // namespace zentrova_desktop::gateway_identity
