// TLS client configurations for Gateway connections: the pinned one, whose
// only check is the SHA-256 of the Gateway's end-entity certificate, the
// recording one, which keeps the presented chain for a policy hook to judge,
// and the standard one (system roots, host name verification).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "gateway_client/url_policy.hpp"
#include "platform/error.hpp"

namespace gateway {

// What a handshake presented: DER certificates, end-entity first, and the
// stapled OCSP response (empty when none).
struct GatewayTlsEvidence {
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> ocsp;
};

struct SharedTlsEvidence {
    std::mutex mutex;
    GatewayTlsEvidence evidence;
};

// Replaces the TLS stack's chain verification. The handshake signatures are
// still checked by the stack, which proves that the Gateway holds the key of
// the certificate judged here.
class GatewayTlsVerifier {
public:
    struct Pinned {
        TlsPin pin;
    };
    struct Recording {
        std::shared_ptr<SharedTlsEvidence> evidence;
        // A pin configured beside a policy hook is still the first check.
        std::optional<TlsPin> pin;
    };
    using Mode = std::variant<Pinned, Recording>;

    explicit GatewayTlsVerifier(Mode mode) : m_mode(std::move(mode)) {}

    // The type name with its fields elided: the pin is not for logs.
    std::string debug_text() const { return "GatewayTlsVerifier { .. }"; }

    // Judges the end-entity certificate (DER) and the intermediates as sent.
    // False refuses the handshake; refusal() then says why.
    bool verify(const std::vector<std::uint8_t>& leaf, const std::vector<std::vector<std::uint8_t>>& intermediates,
                const std::vector<std::uint8_t>& ocsp);

    // The reason of the last refusal; empty when none.
    std::string refusal() const;

    // The pin this verifier checks, in either mode.
    std::optional<TlsPin> pin() const;

private:
    Mode m_mode;
    mutable std::mutex m_mutex;
    std::string m_refusal;
};

struct GatewayTlsConfig {
    std::shared_ptr<boost::asio::ssl::context> context;
    // Null for the standard configuration.
    std::shared_ptr<GatewayTlsVerifier> verifier;
};

// Errors: "Could not configure Gateway TLS: {}".
platform::Result<GatewayTlsConfig> build_gateway_tls_config(GatewayTlsVerifier::Mode mode);
platform::Result<GatewayTlsConfig> gateway_tls_config(const TlsPin& pin);
platform::Result<GatewayTlsConfig> gateway_recording_tls_config(std::shared_ptr<SharedTlsEvidence> evidence,
                                                                std::optional<TlsPin> pin = std::nullopt);

// The Gateway's stapled OCSP response: asked for before a recording
// handshake, and added to the evidence after it, within the same bound as the
// chain ("Gateway TLS certificate chain exceeds limit").
void request_stapled_ocsp(SSL* ssl);
platform::Result<void> record_stapled_ocsp(SSL* ssl, SharedTlsEvidence& evidence);

// The standard set-up: the system's root store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) and OpenSSL's standard verification.
platform::Result<GatewayTlsConfig> standard_gateway_tls_config();

}  // namespace gateway
