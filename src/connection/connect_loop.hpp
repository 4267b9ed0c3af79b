// The task that keeps the desktop connected to the Primary Gateway while
// anything needs it, and one connection attempt with the whole life of the
// connection it opens: signed connect, hello, agents and accent, "up", then
// events relayed, requests served one at a time and the tick watched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "connection/gateway_ws.hpp"
#include "platform/async/runtime.hpp"

namespace zentrova_desktop::connect_loop {

using gateway_ws::Duration;
using gateway_ws::GatewayClient;
using gateway_ws::GatewayFailure;

// Starts the loop on `runtime` the first time; later calls do nothing. The
// run time must outlive the client's use.
void start_gateway_connection(const std::shared_ptr<GatewayClient>& client, const connection_hooks::ConnectionApp& app,
                              platform::async::Runtime& runtime);

// At quit, from a plain thread (never one of the run time's): no attempt
// starts any more and requests are refused at once; every session open on
// the run time sends its Gateway a close frame without a status code, and
// the Gateway's answer is waited for at most `limit`.
void close_gateway_connection(GatewayClient& client, platform::async::Runtime& runtime, Duration limit);

// The wait after `failures` consecutive failed attempts.
Duration backoff_delay(std::uint32_t failures, const gateway_ws::ConnectionSettings& settings);

boost::asio::awaitable<void> run_gateway_connection(connection_hooks::ConnectionApp app,
                                                    std::shared_ptr<GatewayClient> client,
                                                    std::shared_ptr<gateway_ws::CommandChannel> receiver,
                                                    platform::async::Runtime* runtime);

boost::asio::awaitable<std::optional<GatewayFailure>> connect_gateway_once(
    std::shared_ptr<GatewayClient> client, connection_hooks::ConnectionApp app,
    std::shared_ptr<const gateway_ws::GatewayTarget> target,
    std::uint64_t generation, std::shared_ptr<gateway_ws::CommandChannel> commands,
    platform::async::Runtime* runtime);

}  // namespace zentrova_desktop::connect_loop
