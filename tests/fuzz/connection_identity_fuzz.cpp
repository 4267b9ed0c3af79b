// The device identity file is read from disk, where anything may have been
// written: parsing must never crash, every damage reason must be one of the
// identity's own sentences, and an identity it accepts must survive being
// written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "connection/gateway_identity.hpp"

namespace identity = zentrova_desktop::gateway_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = identity::parse_device_identity(input);
    if (const auto* damage = std::get_if<identity::DamageReason>(&parsed)) {
        if (!damage->text.starts_with("Gateway device ")) std::abort();
        return 0;
    }
    const auto* found = std::get_if<identity::GatewayDeviceIdentity>(&parsed);
    if (!found) return 0;
    std::string text = identity::encode_device_identity(*found);
    auto again = identity::parse_device_identity(text);
    platform::wipe(text);
    const auto* back = std::get_if<identity::GatewayDeviceIdentity>(&again);
    if (!back || back->deviceId != found->deviceId || back->publicKey != found->publicKey ||
        !(back->privateKey == found->privateKey) || back->createdAtMs != found->createdAtMs ||
        back->deviceTokenGateway != found->deviceTokenGateway || back->deviceToken.has_value() != found->deviceToken.has_value())
        std::abort();
    return 0;
}
