/*
 * Brings client errors, rejection details and plain texts into one failure record, and derives
 * from it the state to publish and the notice to show. The record carries its state as a wire
 * name, which state_name writes and failure_state reads back. classify_connect_rejection works on
 * a finished record and refines its state from the error code and the kind of credential that was
 * sent.
 */
#include "connection/connection_state.hpp"

#include <array>

#include "gateway_client/frames.hpp"

namespace zentrova_desktop::connection_state {
namespace {

// The order must follow the enumerator values, since positions are cast to states and back:
// "pairing-required" stands at 2, as PairingRequired does.
constexpr std::array<std::string_view, 5> k_names{"down", "up", "pairing-required", "credential-required",
                                                   "tls-failure"};

}  // namespace

// Going through state_from_index keeps a value outside the enumeration from reading past the
// table; it comes out as "down".
std::string_view state_name(GatewayConnectionState state) noexcept {
    return k_names[static_cast<std::size_t>(state_from_index(static_cast<std::uint64_t>(state)))];
}

GatewayConnectionState state_from_index(std::uint64_t index) noexcept {
    return index < k_names.size() ? static_cast<GatewayConnectionState>(index) : GatewayConnectionState::Down;
}

std::optional<GatewayConnectionState> state_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < k_names.size(); ++i)
        if (k_names[i] == name) return static_cast<GatewayConnectionState>(i);
    return std::nullopt;
}

// A missing name and an unknown one both end as Down.
GatewayConnectionState failure_state(const GatewayFailure& failure) noexcept {
    if (!failure.state) return GatewayConnectionState::Down;
    return state_from_name(*failure.state).value_or(GatewayConnectionState::Down);
}

// Only a TLS failure names a state here. The boolean is false for the two rejections, Rejected and
// DispatchRejected, and true for the other kinds.
GatewayFailure to_connection_failure(const gateway::GatewayClientError& error) {
    using K = gateway::GatewayClientError::Kind;
    switch (error.kind()) {
        case K::TlsFailed: return {error.text(), {}, true, std::string(state_name(GatewayConnectionState::TlsFailure))};
        case K::Rejected: {
            const auto& rejection = *error.rejection();
            return {rejection.message, gateway::read_error_details(rejection.details), false, std::nullopt};
        }
        // The error's text becomes the start of the sentence: "connect" gives "connect request
        // timed out."
        case K::RequestTimedOut: return {error.text() + " request timed out.", {}, true, std::nullopt};
        case K::DispatchRejected: return {error.text(), {}, false, std::nullopt};
        default: return {error.display(), {}, true, std::nullopt};
    }
}

GatewayFailure failure_from_details(std::string message, const std::optional<nlohmann::json>& details) {
    return {std::move(message), gateway::read_error_details(details), false, std::nullopt};
}

GatewayFailure failure_from_text(std::string text, std::optional<GatewayConnectionState> state) {
    std::optional<std::string> name;
    if (state) name = std::string(state_name(*state));
    return {std::move(text), {}, true, std::move(name)};
}

// Without a code, or with one not matched below, the failure keeps the state it came with.
GatewayFailure classify_connect_rejection(GatewayFailure failure, device_proof::ConnectAuth::Kind auth) {
    if (!failure.details.code) return failure;
    const std::string_view code = *failure.details.code;
    std::optional<GatewayConnectionState> state;
    // A mismatch asks for a credential only if none was sent: AUTH_TOKEN_MISMATCH gives
    // CredentialRequired with Kind::None, but changes nothing with Kind::Token.
    if (code == "PAIRING_REQUIRED") state = GatewayConnectionState::PairingRequired;
    else if (code == "AUTH_TOKEN_MISSING" || code == "AUTH_PASSWORD_MISSING")
        state = GatewayConnectionState::CredentialRequired;
    else if (auth == device_proof::ConnectAuth::Kind::None && code.starts_with("AUTH_") && code.ends_with("_MISMATCH"))
        state = GatewayConnectionState::CredentialRequired;
    if (state) failure.state = std::string(state_name(*state));
    return failure;
}

// Skipped characters don't count towards the limit: "ab-12-cd-34-ef" with limit 8 gives
// "ab12cd34". Bytes outside ASCII are dropped.
std::string take_ascii_alphanumerics(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// Pairing and credential texts win over the paused one. In other states that are not paused there
// is no notice, even if the details carry a hint.
std::optional<std::string> connection_notice_text(GatewayConnectionState state,
                                                  const gateway::GatewayErrorDetails& details, bool paused) {
    std::optional<std::string> text;
    if (state == GatewayConnectionState::PairingRequired) text = "Approve this device in Zentrova (Nodes)";
    else if (state == GatewayConnectionState::CredentialRequired)
        text = "Gateway requires a credential — open Zentrova on the gateway host";
    else if (paused) text = "Gateway connection paused — reopen Quick Chat to retry";
    if (!text) return std::nullopt;
    // The hint replaces only the sentence; the device suffix below is still added to it.
    if (details.remediationHint) text = *details.remediationHint;
    if (state == GatewayConnectionState::PairingRequired && details.deviceId) {
        // An id without any letter or digit shortens to nothing, and then the suffix is left out.
        const auto short_id = take_ascii_alphanumerics(*details.deviceId, 8);
        if (!short_id.empty()) *text += " · Device " + short_id;
    }
    return text;
}

}  // namespace zentrova_desktop::connection_state
