// URL checks, the private address table and the pin's text form.
#include "gateway_client/url_policy.hpp"

#include <boost/asio/ssl/error.hpp>

#include "platform/text.hpp"
#include "platform/url/url.hpp"

namespace gateway {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool private_v4(const std::array<unsigned char, 4>& b) noexcept {
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;
    return false;
}

int hex_value(char c) noexcept { return platform::text::hex_digit_value(static_cast<unsigned char>(c)); }

}  // namespace

bool is_private_gateway_address(const boost::asio::ip::address& address) noexcept {
    if (address.is_v4()) return private_v4(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    const auto b = v6.to_bytes();
    if (v6.is_v4_mapped()) return private_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
    if (v6.is_loopback()) return true;
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match (unique local,
    // fc00::/7).
    if ((b[0] & 0xfe) == 0xfc) return true;
    // Compares the top ten bits, which covers fe80 through febf (link-local, fe80::/10).
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
    return false;
}

// A wss URL passes whatever its host; a ws URL passes only when its host counts as local by name
// or by address. Names are judged by their text alone, with no lookup.
GatewayResult<> check_gateway_url(std::string_view text) {
    auto url = platform::url::Url::parse(text);
    if (!url) return gateway_fail(GatewayClientError::invalid_url(url.error().message));
    if (url->scheme() == "wss") return {};
    if (url->scheme() != "ws")
        return gateway_fail(GatewayClientError::invalid_url("unsupported scheme " + std::string(url->scheme()) +
                                                            "; expected ws or wss"));
    using platform::url::HostKind;
    switch (url->host_kind()) {
        case HostKind::domain: {
            const std::string host = platform::text::ascii_lower(url->hostname());
            // The suffix ".local" includes its dot, so "printer.local" passes but "local" does
            // not. The comparisons are case-sensitive, hence the lowered copy.
            if (host == "localhost" || ends_with(host, ".local") || ends_with(host, tailnet_dns_suffix)) return {};
            break;
        }
        case HostKind::ipv4: {
            const auto octets = url->ipv4()->octets();
            if (private_v4({octets[0], octets[1], octets[2], octets[3]})) return {};
            break;
        }
        case HostKind::ipv6: {
            std::array<unsigned char, 16> bytes{};
            const auto raw = url->ipv6()->bytes();
            for (std::size_t i = 0; i < 16; ++i) bytes[i] = raw[i];
            if (is_private_gateway_address(boost::asio::ip::address_v6(bytes))) return {};
            break;
        }
        default: break;
    }
    return gateway_fail(GatewayClientError::plaintext_not_allowed());
}

// No text is a success with no pin, while text that is blank or malformed is an error, so a
// mistyped pin is never treated as an absent one.
platform::Result<std::optional<TlsPin>> parse_tls_fingerprint(std::optional<std::string_view> text) {
    if (!text) return std::optional<TlsPin>();
    const std::string_view digits = platform::text::trim(*text);
    if (digits.size() != 64) return platform::fail("Gateway TLS fingerprint must be 64 hexadecimal characters.");
    TlsPin pin{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return platform::fail("Gateway TLS fingerprint must be 64 hexadecimal characters.");
        // The first digit of a pair is the high half: "a3" gives 10 * 16 + 3 = 163.
        pin[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return std::optional<TlsPin>(pin);
}

GatewayClientError classify_connect_error(const boost::system::error_code& error, bool is_wss, std::string text) {
    const bool tls_error = error.category() == boost::asio::error::get_ssl_category() ||
                           error.category() == boost::asio::ssl::error::get_stream_category();
    if (tls_error) return GatewayClientError::tls_failed(std::move(text));
    if (is_wss && error == boost::asio::ssl::error::stream_truncated) return GatewayClientError::tls_failed(std::move(text));
    // The mismatch is recognised by its wording, so this phrase must stay in step with the text
    // passed in; otherwise it would be reported as a plain connection failure. The earlier
    // branches move the text only when they return, so it is still whole here.
    if (text.find("Gateway TLS certificate fingerprint mismatch") != std::string::npos)
        return GatewayClientError::tls_failed(std::move(text));
    return GatewayClientError::connection_failed(std::move(text));
}

}  // namespace gateway
