// The one error type of the Gateway protocol client. Every operation that can
// fail reports a GatewayClientError; its display text is the sentence a user
// finally reads unless the connection layer rewords it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway {

// What the Gateway said when it refused a request.
struct GatewayRejection {
    std::string method;
    std::string code;
    std::string message;
    std::optional<nlohmann::json> details;
    std::optional<bool> retryable;
    std::optional<std::uint64_t> retry_after_ms;

    friend bool operator==(const GatewayRejection&, const GatewayRejection&) = default;
};

class GatewayClientError {
public:
    enum class Kind : std::uint8_t {
        InvalidUrl,
        InvalidRequestHeader,
        PlaintextNotAllowed,
        ConnectionFailed,
        TlsFailed,
        ConnectTimedOut,
        ChallengeTimedOut,
        InvalidChallenge,
        ConnectParamsFailed,
        Rejected,
        RequestTimedOut,
        DispatchRejected,
        WriteTimedOut,
        SessionClosed,
        InvalidFrame,
        EventsLagged,
    };

    // The variants that carry a text (all but PlaintextNotAllowed,
    // ConnectTimedOut, ChallengeTimedOut, Rejected and EventsLagged).
    static GatewayClientError with_text(Kind kind, std::string text);
    static GatewayClientError invalid_url(std::string text) { return with_text(Kind::InvalidUrl, std::move(text)); }
    static GatewayClientError plaintext_not_allowed() { return GatewayClientError(Kind::PlaintextNotAllowed); }
    static GatewayClientError connection_failed(std::string text) {
        return with_text(Kind::ConnectionFailed, std::move(text));
    }
    static GatewayClientError tls_failed(std::string text) { return with_text(Kind::TlsFailed, std::move(text)); }
    static GatewayClientError connect_timed_out() { return GatewayClientError(Kind::ConnectTimedOut); }
    static GatewayClientError challenge_timed_out() { return GatewayClientError(Kind::ChallengeTimedOut); }
    static GatewayClientError invalid_challenge(std::string text) {
        return with_text(Kind::InvalidChallenge, std::move(text));
    }
    static GatewayClientError connect_params_failed(std::string text) {
        return with_text(Kind::ConnectParamsFailed, std::move(text));
    }
    static GatewayClientError rejected(GatewayRejection rejection);
    static GatewayClientError request_timed_out(std::string method) {
        return with_text(Kind::RequestTimedOut, std::move(method));
    }
    static GatewayClientError dispatch_rejected(std::string text) {
        return with_text(Kind::DispatchRejected, std::move(text));
    }
    static GatewayClientError write_timed_out(std::string text) {
        return with_text(Kind::WriteTimedOut, std::move(text));
    }
    static GatewayClientError session_closed(std::string text) {
        return with_text(Kind::SessionClosed, std::move(text));
    }
    static GatewayClientError invalid_frame(std::string text) { return with_text(Kind::InvalidFrame, std::move(text)); }
    static GatewayClientError events_lagged(std::uint64_t count);

    Kind kind() const noexcept { return m_kind; }
    // The payload text; empty for the variants without one.
    const std::string& text() const noexcept { return m_text; }
    // Set for Rejected only.
    const std::optional<GatewayRejection>& rejection() const noexcept { return m_rejection; }
    // The count of EventsLagged; 0 otherwise.
    std::uint64_t lagged() const noexcept { return m_lagged; }

    // The display text of the variant with its payload filled in.
    std::string display() const;

    friend bool operator==(const GatewayClientError&, const GatewayClientError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const GatewayClientError& e) { return out << e.display(); }

private:
    explicit GatewayClientError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_text;
    std::optional<GatewayRejection> m_rejection;
    std::uint64_t m_lagged = 0;
};

template <class T = void>
using GatewayResult = std::expected<T, GatewayClientError>;

inline std::unexpected<GatewayClientError> gateway_fail(GatewayClientError error) {
    return std::unexpected<GatewayClientError>(std::move(error));
}

}  // namespace gateway
