// Which Gateway URLs may be used at all, when plaintext ws:// is allowed, how a
// pinned certificate fingerprint is written, and how a failure of the
// connection stage is sorted into a TLS failure or a plain connection failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "gateway_client/errors.hpp"
#include "platform/error.hpp"

namespace gateway {

// SHA-256 of the Gateway's end-entity certificate in DER form.
using TlsPin = std::array<std::uint8_t, 32>;

// The DNS suffix under which the machine names of a tailnet are published.
inline constexpr std::string_view tailnet_dns_suffix = ".ts.net";

GatewayResult<> check_gateway_url(std::string_view url);

bool is_private_gateway_address(const boost::asio::ip::address& address) noexcept;

// No text gives no pin; otherwise 64 hexadecimal digits, white space around
// them ignored.
platform::Result<std::optional<TlsPin>> parse_tls_fingerprint(std::optional<std::string_view> text);

// `text` is the description of the failure as the WebSocket client gives it.
GatewayClientError classify_connect_error(const boost::system::error_code& error, bool is_wss, std::string text);

}  // namespace gateway
