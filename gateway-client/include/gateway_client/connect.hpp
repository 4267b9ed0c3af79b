// One connection attempt from a URL to a ready session: the attempt's options,
// opening the WebSocket (TCP, TLS, the opening handshake), the Gateway's
// connect challenge, the connect request and the wait for its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/errors.hpp"
#include "gateway_client/session.hpp"
#include "gateway_client/socket.hpp"
#include "gateway_client/tls.hpp"
#include "gateway_client/url_policy.hpp"
#include "platform/error.hpp"

namespace gateway {

// The WebSocket opening handshake as it will be sent: GET `target` with the
// headers Host, Connection, Upgrade, Sec-WebSocket-Version and a random
// Sec-WebSocket-Key, and nothing else.
struct GatewayHandshakeRequest {
    std::string scheme;       // "ws" or "wss"
    std::string host;         // as the URL writes it; IPv6 in brackets
    bool host_is_domain = false;
    std::uint16_t port = 0;   // the URL's, or the scheme's default
    std::string host_header;  // host, with ":port" when the URL names a non-default one
    std::string target;       // path and query
};

struct GatewayTlsPolicyInput {
    std::string host;
    boost::asio::ip::tcp::endpoint peer;
    GatewayTlsEvidence evidence;
    std::uint16_t port = 0;
};

// Judges the Gateway's TLS evidence after the TLS handshake, in place of the
// standard verification (a pin configured beside it is still checked first),
// and before anything is sent over the connection; within the attempt's
// connect_timeout. Only wss connections take one.
class GatewayTlsPolicy {
public:
    virtual ~GatewayTlsPolicy() = default;
    // Success, or the refusal's text.
    virtual boost::asio::awaitable<platform::Result<void>> check(GatewayTlsPolicyInput input) = 0;
};

struct GatewayClientOptions {
    GatewayHandshakeRequest request;
    SocketDuration connect_timeout = std::chrono::seconds(10);
    SocketDuration challenge_timeout = std::chrono::seconds(15);
    SocketDuration request_timeout = std::chrono::seconds(30);
    SocketDuration write_timeout = std::chrono::seconds(10);
    std::shared_ptr<GatewayTlsPolicy> tls_policy;
    std::size_t max_message_size = 64u * 1024 * 1024;
    // Beast has no per-frame limit; the message limit bounds frames as well.
    std::size_t max_frame_size = 16u * 1024 * 1024;
    std::size_t max_buffered_event_bytes = 64u * 1024 * 1024;
    std::size_t max_buffered_events = 256;
    std::size_t max_concurrent_requests = 64;
    std::optional<TlsPin> tls_fingerprint;
};

GatewayResult<GatewayClientOptions> new_gateway_client_options(std::string_view url);

struct WebSocketSettings {
    std::size_t max_message_size = 64u * 1024 * 1024;
    std::size_t max_frame_size = 16u * 1024 * 1024;
};

struct ConnectChallenge {
    std::string nonce;
    std::uint64_t ts = 0;
};

// Builds the connect parameters from the challenge, or answers why not.
using ConnectParamsCallback = std::function<platform::Result<nlohmann::json>(const ConnectChallenge&)>;

struct ConnectedGatewaySession {
    GatewaySession session;
    nlohmann::json payload;  // of the connect response: the hello
};

// The socket of the result lives on a strand of the current executor's
// context; every later operation on it runs there. With a policy the TLS
// configuration only lends its pin: the handshake records what the Gateway
// presents, and the policy judges it.
boost::asio::awaitable<GatewayResult<std::shared_ptr<GatewaySocket>>> open_gateway_websocket(
    const GatewayHandshakeRequest& request, const GatewayTlsConfig* tls, const WebSocketSettings& settings,
    SocketDuration connect_timeout, std::shared_ptr<GatewayTlsPolicy> policy = nullptr);

boost::asio::awaitable<GatewayResult<ConnectChallenge>> await_connect_challenge(
    const std::shared_ptr<GatewaySocket>& socket, SocketDuration write_limit);

boost::asio::awaitable<GatewayResult<nlohmann::json>> await_connect_response(
    const std::shared_ptr<GatewaySocket>& socket, const std::string& id, const std::string& method,
    SocketDuration write_limit);

inline constexpr std::string_view connect_request_id = "velt-gateway-connect-1";

boost::asio::awaitable<GatewayResult<ConnectedGatewaySession>> connect_gateway_session(GatewayClientOptions options,
                                                                                        ConnectParamsCallback params);

}  // namespace gateway
