// The Gateway URL rules, the private address table, the pin's text form and
// the verifier's judgement of what a handshake presents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_client/tls.hpp"
#include "gateway_client/url_policy.hpp"
#include "platform/crypto.hpp"

namespace gateway {
namespace {

using K = GatewayClientError::Kind;

TEST(CheckGatewayUrlTest, PlaintextHostPolicy) {
    const std::pair<const char*, bool> table[] = {
        {"ws://LOCALHOST:18789", true},
        {"ws://localhost./", false},
        {"ws://printer.local/", true},
        {"ws://.local/", true},
        {"ws://box.example.ts.net/", true},
        {"ws://127.0.0.1/", true},
        {"ws://10.1.2.3/", true},
        {"ws://192.168.1.9/", true},
        {"ws://[::ffff:192.168.1.5]/", true},
        {"ws://[::1]/", true},
        {"ws://[fd00::1]/", true},
        {"ws://[fe80::1]/", true},
        {"ws://[fec0::1]/", false},
        {"ws://100.64.0.1/", true},
        {"ws://100.127.255.255/", true},
        {"ws://100.128.0.1/", false},
        {"ws://172.31.255.255/", true},
        {"ws://172.32.0.1/", false},
        {"ws://169.254.1.1/", true},
        {"ws://169.253.1.1/", false},
        {"ws://0.0.0.0/", false},
        {"ws://[::]/", false},
        {"ws://[::127.0.0.1]/", false},
        {"ws://[ff02::1]/", false},
        {"ws://8.8.8.8/", false},
        {"ws://gateway.example.com/", false},
        {"wss://gateway.example.com/", true},
        {"wss://8.8.8.8/", true},
    };
    for (const auto& [url, accepted] : table) {
        auto checked = check_gateway_url(url);
        EXPECT_EQ(checked.has_value(), accepted) << url;
        // The kind is checked only for a row that was refused as expected. The second condition
        // keeps error() from being called on a success, since a failed EXPECT does not stop the
        // loop.
        if (!accepted && !checked) {
            EXPECT_EQ(checked.error().kind(), K::PlaintextNotAllowed) << url;
        }
    }
}

TEST(CheckGatewayUrlTest, SchemesAndParseFailures) {
    auto ftp = check_gateway_url("ftp://example.com/");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind(), K::InvalidUrl);
    EXPECT_EQ(ftp.error().display(), "invalid Gateway URL: unsupported scheme ftp; expected ws or wss");
    // The scheme is put into lower case before it is compared and quoted, so HTTPS is reported as
    // https.
    auto https = check_gateway_url("HTTPS://example.com/");
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().text(), "unsupported scheme https; expected ws or wss");
    auto bad = check_gateway_url("not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), K::InvalidUrl);
    // The wording comes from parsing and is not pinned; it just has to say something.
    EXPECT_FALSE(bad.error().text().empty());
}

TEST(ParseTlsFingerprintTest, Forms) {
    const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    // An absent fingerprint is a success that holds no pin, not an error.
    EXPECT_EQ(parse_tls_fingerprint(std::nullopt).value(), std::nullopt);
    auto pin = parse_tls_fingerprint("  " + digits + "\n");
    // Two levels are tested: that parsing succeeded, and that it produced a pin.
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((**pin)[0], 0x00);
    EXPECT_EQ((**pin)[1], 0x11);
    EXPECT_EQ((**pin)[10], 0xaa);
    // Byte i comes from digits 2i and 2i+1. Byte 10 is written "aa" and byte 26 "AA", so the pair
    // shows that upper and lower case read the same.
    EXPECT_EQ((**pin)[26], 0xaa);
    EXPECT_EQ((**pin)[31], 0xff);
    // Among these are 63 and 65 digits, a letter outside the hexadecimal range at the right
    // length, and a full 32-byte value with colons, which are not stripped.
    const std::string refused[] = {"", digits.substr(1), digits + "0", "00:11:22", std::string(63, 'a') + "g",
                                   "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:"
                                   "cc:dd:ee:ff"};
    for (const auto& text : refused) {
        auto parsed = parse_tls_fingerprint(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message, "Gateway TLS fingerprint must be 64 hexadecimal characters.");
    }
}

TEST(GatewayTlsVerifierTest, RecordingKeepsWhatFitsAndChecksAPinFirst) {
    using Bytes = std::vector<std::uint8_t>;
    // Sized against the limit: 60000 + 5536 is 65536 bytes and is accepted, while one byte more is
    // refused. The leaf and the intermediate are counted together.
    const Bytes leaf(60'000, 1);
    const TlsPin leaf_pin = platform::crypto::sha256(std::span<const std::uint8_t>(leaf));
    TlsPin other_pin = leaf_pin;
    // Flips one bit in the last byte, so a comparison that stopped early would miss the
    // difference.
    other_pin[31] ^= 1;
    struct Case {
        std::size_t intermediate;  // bytes of one intermediate beside the leaf
        std::optional<TlsPin> pin;
        std::string refusal;       // empty: recorded
    };
    const Case cases[] = {
        {5'536, std::nullopt, ""},
        {5'537, std::nullopt, "Gateway TLS certificate chain exceeds limit"},
        {10, leaf_pin, ""},
        {10, other_pin, "Gateway TLS certificate fingerprint mismatch"},
    };
    for (const auto& c : cases) {
        auto evidence = std::make_shared<SharedTlsEvidence>();
        // A marker left by an earlier recording. A refusal must leave it in place, while an
        // accepted chain replaces it instead of being added to it.
        evidence->evidence.chain = {Bytes{9}};
        GatewayTlsVerifier verifier(GatewayTlsVerifier::Recording{evidence, c.pin});
        // The pin is compared with the leaf alone. The cases with a pin use a 10 byte
        // intermediate, well inside the limit, so size cannot be the cause of their refusal.
        const bool accepted = verifier.verify(leaf, {Bytes(c.intermediate, 2)}, {});
        EXPECT_EQ(accepted, c.refusal.empty()) << c.intermediate;
        EXPECT_EQ(verifier.refusal(), c.refusal);
        // A refused handshake leaves what was recorded before.
        const std::vector<Bytes> kept = accepted ? std::vector<Bytes>{leaf, Bytes(c.intermediate, 2)}
                                                 : std::vector<Bytes>{Bytes{9}};
        EXPECT_EQ(evidence->evidence.chain, kept) << c.intermediate;
    }
}

}  // namespace
}  // namespace gateway
