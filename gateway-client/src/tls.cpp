// The verifier and the OpenSSL contexts behind Gateway TLS connections.
#include "gateway_client/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/crypto.hpp"

namespace gateway {

namespace {

// Limits the DER bytes of leaf, intermediates and OCSP response added together. Exactly 65536
// passes; with a 60000-byte chain, a response may take up to 5536.
constexpr std::size_t max_evidence_bytes = 65536;

// The first i2d_X509 call only measures and the second writes. An encoding failure gives an empty
// vector.
std::vector<std::uint8_t> der_of(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // i2d_X509 advances the pointer it is given, so it gets a separate variable.
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der;
}

std::string openssl_error_text() {
    // This removes the oldest entry from the calling thread's error queue, so a second call would
    // report the next one.
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// OpenSSL's whole-chain verification hook: the verifier sees the leaf and
// what the Gateway sent with it, and nothing else is checked.
int verify_chain(X509_STORE_CTX* store, void* arg) {
    // The argument is the raw pointer registered in build_gateway_tls_config.
    auto* verifier = static_cast<GatewayTlsVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    const std::vector<std::uint8_t> leaf_der = der_of(leaf);
    std::vector<std::vector<std::uint8_t>> intermediates;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            // The untrusted list can include the leaf itself, which is passed separately and must
            // not be recorded or counted twice.
            if (X509_cmp(cert, leaf) == 0) continue;
            intermediates.push_back(der_of(cert));
        }
    }
    // No OCSP response is passed at this stage; record_stapled_ocsp adds it to the evidence
    // separately.
    if (!verifier->verify(leaf_der, intermediates, {})) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

platform::Result<std::shared_ptr<boost::asio::ssl::context>> base_context() {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return platform::fail("Could not configure Gateway TLS: " + openssl_error_text());
    return context;
}

}  // namespace

bool GatewayTlsVerifier::verify(const std::vector<std::uint8_t>& leaf,
                                const std::vector<std::vector<std::uint8_t>>& intermediates,
                                const std::vector<std::uint8_t>& ocsp) {
    std::lock_guard lock(m_mutex);
    // Cleared on each call, so after a success refusal() returns an empty string instead of an
    // earlier failure.
    m_refusal.clear();
    if (const auto expected = pin()) {
        // The pin covers the SHA-256 of the whole DER leaf, so a renewed certificate no longer
        // matches even if its key is unchanged. Intermediates play no part in the comparison.
        const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(leaf));
        if (!platform::crypto::constant_time_equal(digest, *expected)) {
            m_refusal = "Gateway TLS certificate fingerprint mismatch";
            return false;
        }
    }
    // Pinned mode is finished once the digest matches; what follows applies to Recording, whose
    // pin is optional.
    if (std::holds_alternative<Pinned>(m_mode)) return true;
    const auto& recording = std::get<Recording>(m_mode);
    std::size_t total = leaf.size() + ocsp.size();
    for (const auto& cert : intermediates) total += cert.size();
    // Checked before the evidence is touched, so a refused chain leaves the previous record
    // intact.
    if (total > max_evidence_bytes) {
        m_refusal = "Gateway TLS certificate chain exceeds limit";
        return false;
    }
    // Taken while m_mutex is held. Code needing both locks must keep this order to avoid a
    // deadlock.
    std::lock_guard evidence_lock(recording.evidence->mutex);
    // The record is replaced, not extended, so repeated handshakes don't pile up. The leaf is
    // always at index 0, and an OCSP response from an earlier handshake is overwritten too.
    recording.evidence->evidence.chain.clear();
    recording.evidence->evidence.chain.push_back(leaf);
    for (const auto& cert : intermediates) recording.evidence->evidence.chain.push_back(cert);
    recording.evidence->evidence.ocsp = ocsp;
    return true;
}

std::string GatewayTlsVerifier::refusal() const {
    std::lock_guard lock(m_mutex);
    return m_refusal;
}

std::optional<TlsPin> GatewayTlsVerifier::pin() const {
    if (const auto* pinned = std::get_if<Pinned>(&m_mode)) return pinned->pin;
    return std::get<Recording>(m_mode).pin;
}

// The callback takes the place of OpenSSL's own chain verification, and SSL_VERIFY_PEER makes its
// refusal abort the handshake.
platform::Result<GatewayTlsConfig> build_gateway_tls_config(GatewayTlsVerifier::Mode mode) {
    auto context = base_context();
    if (!context) return std::unexpected(std::move(context.error()));
    auto verifier = std::make_shared<GatewayTlsVerifier>(std::move(mode));
    SSL_CTX* ctx = (*context)->native_handle();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL stores this pointer without owning it. The returned config carries both context and
    // verifier, and the verifier must live as long as any handshake using the context.
    SSL_CTX_set_cert_verify_callback(ctx, verify_chain, verifier.get());
    return GatewayTlsConfig{std::move(*context), std::move(verifier)};
}

platform::Result<GatewayTlsConfig> gateway_tls_config(const TlsPin& pin) {
    return build_gateway_tls_config(GatewayTlsVerifier::Pinned{pin});
}

// The evidence is shared with the caller, who must hold its mutex while reading it.
platform::Result<GatewayTlsConfig> gateway_recording_tls_config(std::shared_ptr<SharedTlsEvidence> evidence,
                                                                std::optional<TlsPin> pin) {
    return build_gateway_tls_config(GatewayTlsVerifier::Recording{std::move(evidence), pin});
}

// Has to run before the handshake, since the request travels in the ClientHello.
void request_stapled_ocsp(SSL* ssl) { SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp); }

// Call this after the handshake: verify() overwrites the stored response with an empty one, so an
// earlier result would be lost. The response pointer belongs to the SSL object and must not be
// freed here.
platform::Result<void> record_stapled_ocsp(SSL* ssl, SharedTlsEvidence& evidence) {
    const unsigned char* response = nullptr;
    const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &response);
    // A server that staples nothing is not an error; the evidence stays as it was.
    if (length <= 0 || response == nullptr) return {};
    std::lock_guard lock(evidence.mutex);
    std::size_t total = static_cast<std::size_t>(length);
    // The old response is left out of the total because the new one replaces it.
    for (const auto& cert : evidence.evidence.chain) total += cert.size();
    if (total > max_evidence_bytes) return platform::fail("Gateway TLS certificate chain exceeds limit");
    evidence.evidence.ocsp.assign(response, response + length);
    return {};
}

platform::Result<GatewayTlsConfig> standard_gateway_tls_config() {
    auto context = base_context();
    if (!context) return std::unexpected(std::move(context.error()));
    boost::system::error_code ec;
    (*context)->set_default_verify_paths(ec);
    if (ec) return platform::fail(ec.message());
    (*context)->set_verify_mode(boost::asio::ssl::verify_peer);
    // The verifier is null because OpenSSL checks the chain itself against the default trust
    // paths. Code handling any GatewayTlsConfig must test for null before asking for a refusal.
    return GatewayTlsConfig{std::move(*context), nullptr};
}

}  // namespace gateway
