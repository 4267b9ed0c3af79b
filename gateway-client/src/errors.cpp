// Display texts of the protocol client's errors.
#include "gateway_client/errors.hpp"


namespace gateway {

// Builds the client's errors and renders them as English text. Each factory sets the kind plus the
// one value that goes with it (a text, a rejection or a count), and display() later uses the kind
// to choose which value to read. Kind and value therefore have to match, or the text comes out
// without its detail.
GatewayClientError GatewayClientError::with_text(Kind kind, std::string text) {
    GatewayClientError e(kind);
    e.m_text = std::move(text);
    return e;
}

GatewayClientError GatewayClientError::rejected(GatewayRejection rejection) {
    GatewayClientError e(Kind::Rejected);
    e.m_rejection = std::move(rejection);
    return e;
}

GatewayClientError GatewayClientError::events_lagged(std::uint64_t count) {
    GatewayClientError e(Kind::EventsLagged);
    e.m_lagged = count;
    return e;
}

// Appends the stored text as it is, with no trimming or escaping; kinds whose sentence is
// complete, such as the timeouts of connect and challenge, ignore it.
std::string GatewayClientError::display() const {
    switch (m_kind) {
        case Kind::InvalidUrl: return "invalid Gateway URL: " + m_text;
        case Kind::InvalidRequestHeader: return "invalid WebSocket request header: " + m_text;
        case Kind::PlaintextNotAllowed:
            return "plaintext WebSocket is allowed only for trusted local or private Gateways";
        case Kind::ConnectionFailed: return "Gateway connection failed: " + m_text;
        case Kind::TlsFailed: return "Gateway TLS connection failed: " + m_text;
        case Kind::ConnectTimedOut: return "Gateway connection timed out";
        case Kind::ChallengeTimedOut: return "Gateway connect challenge timed out";
        case Kind::InvalidChallenge: return "Gateway connect challenge was invalid: " + m_text;
        case Kind::ConnectParamsFailed: return "connect parameter callback failed: " + m_text;
        case Kind::Rejected: {
            // Dereferenced without a check, so an error of this kind must come from rejected(),
            // which fills the value.
            const auto& r = *m_rejection;
            return "Gateway rejected " + r.method + ": " + r.code + ": " + r.message;
        }
        case Kind::RequestTimedOut: return "Gateway request timed out: " + m_text;
        case Kind::DispatchRejected: return "Gateway request dispatch rejected: " + m_text;
        case Kind::WriteTimedOut: return "Gateway write timed out: " + m_text;
        case Kind::SessionClosed: return "Gateway session is closed: " + m_text;
        case Kind::InvalidFrame: return "Gateway frame was invalid: " + m_text;
        case Kind::EventsLagged: return "event consumer fell behind by " + std::to_string(m_lagged) + " events";
    }
    // The switch has no default, so a kind without a case ends here as an empty string.
    return {};
}

}  // namespace gateway
