// The path of a Gateway method from its caller to the live connection and
// back: the caller's side (state check, the command channel, the reply
// timer), the agents cache, and the connection task's side that turns a
// request into a frame behind the dispatch guard.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "gateway_client/session.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_requests {

using gateway_ws::Clock;
using gateway_ws::Duration;
using gateway_ws::GatewayClient;
using gateway_ws::GatewayFailure;
using gateway_ws::GatewayOutcome;
using gateway_method_request::GatewayMethodRequest;

inline constexpr std::string_view k_queue_unavailable = "Gateway command queue is unavailable.";
inline constexpr std::string_view k_closed_early = "Gateway connection closed before the request completed.";
inline constexpr std::string_view k_timed_out = "Gateway request timed out.";

template <class T>
class TypedReply final : public gateway_ws::GatewayReply {
public:
    using Reply = typename gateway::GatewayResponseHandler<T>::Reply;
    TypedReply(std::string method, platform::async::OneShotSender<Reply> slot) : m_handler(std::move(method), std::move(slot)) {}
    std::optional<GatewayFailure> complete(GatewayOutcome<nlohmann::json> outcome) override {
        return std::move(m_handler).complete(std::move(outcome));
    }

private:
    gateway::GatewayResponseHandler<T> m_handler;
};

template <class T>
std::unique_ptr<gateway_ws::GatewayReply> box_gateway_responder(
    std::string method, platform::async::OneShotSender<typename TypedReply<T>::Reply> slot) {
    return std::make_unique<TypedReply<T>>(std::move(method), std::move(slot));
}

// The caller's side. T is the record of the request's kind. A failure
// carries the text the caller shows; kind "timeout" when no reply came in time.
template <class T>
boost::asio::awaitable<platform::Result<T>> call_gateway_method(std::shared_ptr<GatewayClient> client,
                                                                GatewayMethodRequest request,
                                                                std::optional<Duration> timeout = std::nullopt) {
    using Answer = platform::Result<T>;
    using Reply = typename TypedReply<T>::Reply;
    const std::string unreachable(gateway_ws::k_unreachable);
    if (client->current_state() != gateway_ws::GatewayConnectionState::Up) co_return Answer(platform::fail(unreachable));
    std::shared_ptr<gateway_ws::CommandChannel> channel;
    {
        auto guard = client->commands.lock_or(k_queue_unavailable);
        if (!guard) co_return Answer(std::unexpected(guard.error()));
        channel = **guard;
    }
    if (!channel) co_return Answer(platform::fail(unreachable));
    auto [slot, receiver] = platform::async::OneShot<Reply>::make();
    auto reply = box_gateway_responder<T>(gateway_method_request::method_name(request), std::move(slot));
    // A full channel is waited on for at most the reply time-out: with the
    // loop stuck or idle an unbounded wait would hang the caller.
    const auto room_deadline = Clock::now() + client->settings.reply_timeout;
    // A named command: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    gateway_ws::GatewayCommand command{
        gateway_ws::GatewayCommand::Request{std::move(request), timeout, std::move(reply)}};
    auto sent = co_await channel->send_until(std::move(command), room_deadline);
    if (!sent) {
        if (sent.error().is(platform::async::timeout_kind))
            co_return Answer(platform::fail(std::string(k_timed_out), std::string(platform::async::timeout_kind)));
        co_return Answer(platform::fail(unreachable));
    }
    client->commands_posted.notify_all();
    auto got = co_await receiver.receive_within(client->settings.reply_timeout);
    if (!got) {
        if (got.error().is(platform::async::timeout_kind))
            co_return Answer(platform::fail(std::string(k_timed_out), std::string(platform::async::timeout_kind)));
        co_return Answer(platform::fail(std::string(k_closed_early)));
    }
    // The handler's reply carries the failure as bare text.
    if (!*got) co_return Answer(platform::fail(std::move(got->error())));
    co_return Answer(std::move(**got));
}

// The same path bounded by an absolute deadline, the wait for room in the
// channel included; the reply time-out still applies inside it.
template <class T>
boost::asio::awaitable<platform::Result<T>> call_gateway_method_until(std::shared_ptr<GatewayClient> client,
                                                                      GatewayMethodRequest request,
                                                                      Clock::time_point deadline) {
    using Answer = platform::Result<T>;
    const auto now = Clock::now();
    const Duration remaining = deadline > now ? deadline - now : Duration::zero();
    auto call = call_gateway_method<T>(std::move(client), std::move(request), remaining);
    auto bounded = co_await platform::async::with_timeout(std::move(call), remaining);
    if (!bounded)
        co_return Answer(platform::fail(std::string(k_timed_out), std::string(platform::async::timeout_kind)));
    co_return std::move(*bounded);
}

// A request of the desktop bridge for the route generation it was given: the
// route is checked before and after, so an answer from a Gateway that was
// replaced meanwhile is not passed on. A chat.send answer must be accepted.
boost::asio::awaitable<platform::Result<nlohmann::json>> desktop_gateway_request(
    std::shared_ptr<GatewayClient> client, std::uint64_t route_generation,
    gateway_method_request::RawGatewayMethod method, nlohmann::json params);

// Until the local route `url` of `generation` is up; fails once that route is
// gone or changed. No limit of its own: the caller bounds it.
boost::asio::awaitable<platform::Result<void>> wait_for_gateway_route_up(std::shared_ptr<GatewayClient> client,
                                                                         std::string url, std::uint64_t generation);

// Until the connection of `generation` is up; fails when the Gateway changes
// or the loop is paused waiting for the user. No limit of its own.
boost::asio::awaitable<platform::Result<void>> wait_for_gateway_ready(std::shared_ptr<GatewayClient> client,
                                                                      std::uint64_t generation);

boost::asio::awaitable<platform::Result<gateway::AgentsListResult>> gateway_agents(
    std::shared_ptr<GatewayClient> client, bool force_refresh);

// The connection task's side.
boost::asio::awaitable<GatewayOutcome<nlohmann::json>> run_gateway_method(
    std::shared_ptr<GatewayClient> client, const gateway::GatewaySession& session, GatewayMethodRequest request,
    Clock::time_point deadline, std::uint64_t attempt_generation);

boost::asio::awaitable<GatewayOutcome<nlohmann::json>> session_request(
    const gateway::GatewaySession& session, std::string method, Clock::time_point deadline);

boost::asio::awaitable<GatewayOutcome<gateway::AgentsListResult>> refresh_gateway_agents(
    const gateway::GatewaySession& session, Clock::time_point deadline);

boost::asio::awaitable<GatewayOutcome<std::optional<std::string>>> fetch_gateway_accent(
    const gateway::GatewaySession& session, Clock::time_point deadline);

// (method name, params) as sent.
std::pair<std::string, nlohmann::json> method_and_params(const GatewayMethodRequest& request);

std::optional<std::string> ready_suspension_id(gateway::SuspendPrepareResponse response);

}  // namespace zentrova_desktop::gateway_requests
