// The five connection states, the failure record every connection-layer
// error becomes, the classification of a refused connect and the notice that
// goes with a published state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection/device_proof.hpp"
#include "gateway_client/errors.hpp"
#include "gateway_client/results.hpp"

namespace zentrova_desktop::connection_state {

enum class GatewayConnectionState : std::uint64_t {
    Down = 0,
    Up = 1,
    PairingRequired = 2,
    CredentialRequired = 3,
    TlsFailure = 4,
};

std::string_view state_name(GatewayConnectionState state) noexcept;
// Index 5 or more reads as "down".
GatewayConnectionState state_from_index(std::uint64_t index) noexcept;
std::optional<GatewayConnectionState> state_from_name(std::string_view name) noexcept;

// The record shared with the protocol client's response handlers; its
// `state` holds a state's wire name.
using GatewayFailure = gateway::GatewayFailure;

GatewayFailure to_connection_failure(const gateway::GatewayClientError& error);
GatewayFailure failure_from_details(std::string message, const std::optional<nlohmann::json>& details);
GatewayFailure failure_from_text(std::string text, std::optional<GatewayConnectionState> state);
GatewayFailure classify_connect_rejection(GatewayFailure failure, device_proof::ConnectAuth::Kind auth);
std::optional<std::string> connection_notice_text(GatewayConnectionState state,
                                                  const gateway::GatewayErrorDetails& details, bool paused);
std::string take_ascii_alphanumerics(std::string_view text, std::size_t limit);

// The state a failure asks the loop to publish ("down" when it names none).
GatewayConnectionState failure_state(const GatewayFailure& failure) noexcept;

}  // namespace zentrova_desktop::connection_state
