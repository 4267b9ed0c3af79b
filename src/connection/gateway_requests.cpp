/*
 * Turns typed Gateway requests into method names with JSON params, sends them over a live session,
 * and builds the agents lookup, the desktop bridge call and two connection waits on top. Callers
 * go through call_gateway_method and its command channel, while the functions that take a session
 * talk to the connection directly. The client's generation number ties both sides together: it is
 * read or given at the start, checked again before dispatch, and checked once more before an
 * answer is cached or handed on. A target change in between therefore ends in an error and not in
 * an answer from the wrong Gateway.
 */
#include "connection/gateway_requests.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/connection_hooks.hpp"

#include "platform/text.hpp"

namespace zentrova_desktop::gateway_requests {
namespace {

namespace gm = gateway_method_request;
using connection_state::to_connection_failure;

// Only the failure side needs translating; the payload is moved through untouched.
GatewayOutcome<nlohmann::json> converted(gateway::GatewayResult<nlohmann::json> result) {
    if (result) return std::move(*result);
    return std::unexpected(to_connection_failure(result.error()));
}

}  // namespace

// The visitor has one overload for each alternative, so a new kind added to GatewayMethodRequest
// does not compile until its name and params are given here. Generations, route URLs and the
// deadline of a ChatHistory are left out, since they steer the dispatch and are not part of the
// message.
std::pair<std::string, nlohmann::json> method_and_params(const GatewayMethodRequest& request) {
    struct Visitor {
        std::pair<std::string, nlohmann::json> operator()(const gm::AgentsList&) const {
            return {"agents.list", nlohmann::json::object()};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::RawMethod& r) const {
            return {std::string(gm::raw_method_name(r.method)), r.params};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::ChatSend& r) const {
            return {"chat.send", gateway::chat_send_params_json(r.params)};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::ChatAbort& r) const {
            nlohmann::json params{{"sessionKey", r.sessionKey}, {"runId", r.runId}, {"userInitiated", true}};
            if (r.agentId) params["agentId"] = *r.agentId;
            return {"chat.abort", std::move(params)};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::AgentWait& r) const {
            // The JSON library reads a braced list of pairs that start with a string as an object,
            // so this becomes an object with two keys and not a nested array.
            return {"agent.wait", {{"runId", r.runId}, {"timeoutMs", 5000}}};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::SurfaceRefresh& r) const {
            return {"plugin.surface.refresh", {{"surface", "canvas"}, {"observedUrl", r.observedUrl}}};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::ChatHistory& r) const {
            nlohmann::json params{{"sessionKey", r.sessionKey}, {"limit", 200}, {"maxBytes", 262144}, {"maxChars", 65536}};
            if (r.agentId) params["agentId"] = *r.agentId;
            if (r.offset) params["offset"] = *r.offset;
            return {"chat.history", std::move(params)};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::SuspendPrepare& r) const {
            return {"gateway.suspend.prepare", {{"requestId", r.requestId}}};
        }
        std::pair<std::string, nlohmann::json> operator()(const gm::SuspendResume& r) const {
            return {"gateway.suspend.resume", {{"suspensionId", r.suspensionId}}};
        }
    };
    return std::visit(Visitor{}, request);
}

// Sends with empty params and without the route guard, so it suits only methods that may go to
// whichever Gateway this session is connected to.
boost::asio::awaitable<GatewayOutcome<nlohmann::json>> session_request(
    const gateway::GatewaySession& session, std::string method, Clock::time_point deadline) {
    co_return converted(co_await gateway::send_gateway_request(session, std::move(method), nlohmann::json::object(),
                                                               deadline, gateway::trivial_dispatch_guard()));
}

// Runs one request on the session. The checks on route and deadline sit in the guard and not here,
// because the target may still change between this call and the moment the frame is queued.
boost::asio::awaitable<GatewayOutcome<nlohmann::json>> run_gateway_method(
    std::shared_ptr<GatewayClient> client, const gateway::GatewaySession& session, GatewayMethodRequest request,
    Clock::time_point deadline, std::uint64_t attempt_generation) {
    // Bound to no generation, so there is nothing for the route guard to compare; it has to leave
    // before the route is filled in.
    if (std::holds_alternative<gm::AgentsList>(request)) co_return co_await session_request(session, "agents.list", deadline);
    auto [method, params] = method_and_params(request);
    gateway_ws::SleepRoute route;
    route.deadline = deadline;
    route.request_generation = gm::request_generation(request).value_or(0);
    // The guard wants the live, the request's and the attempt's generation to be equal. With a
    // request for 7 on a connection attempt of 7 and a client already at 8, nothing is sent.
    route.attempt_generation = attempt_generation;
    // Only the two suspend requests set a URL, and its presence is what makes the guard also
    // insist on an unchanged local target.
    if (const auto* r = std::get_if<gm::SuspendPrepare>(&request)) route.url = r->routeUrl;
    if (const auto* r = std::get_if<gm::SuspendResume>(&request)) route.url = r->routeUrl;
    // Both copies have to change: one bounds the send, the other is what the guard tests just
    // before dispatch.
    if (const auto* r = std::get_if<gm::ChatHistory>(&request)) {
        deadline = r->deadline;
        route.deadline = r->deadline;
    }
    // The guard is handed to the session, so it holds the client weakly and cannot keep it alive
    // by itself. The route is captured by value for the same reason: it must not depend on this
    // frame.
    std::weak_ptr<GatewayClient> weak = client;
    gateway::DispatchGuard guard = [weak, route](gateway::EnqueueHandle& enqueue) -> platform::Result<void> {
        auto owner = weak.lock();
        if (!owner) return platform::fail("Gateway route is unavailable.");
        // The frame is queued from inside the check, while the config lock is held, so no target
        // change can slip in between.
        return gateway_ws::guard_sleep_route_dispatch(*owner, route, [&] { enqueue(); });
    };
    co_return converted(co_await gateway::send_gateway_request(session, std::move(method), std::move(params), deadline,
                                                               std::move(guard)));
}

// Asks on the session itself, past the command channel, and leaves storing the list in the agents
// cache to its caller.
boost::asio::awaitable<GatewayOutcome<gateway::AgentsListResult>> refresh_gateway_agents(
    const gateway::GatewaySession& session, Clock::time_point deadline) {
    auto payload = co_await session_request(session, "agents.list", deadline);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return gateway::parse_gateway_response<gateway::AgentsListResult>("agents.list", std::move(*payload));
}

// Fails only when the request fails. A config without a usable accent is a success that holds
// nullopt.
boost::asio::awaitable<GatewayOutcome<std::optional<std::string>>> fetch_gateway_accent(
    const gateway::GatewaySession& session, Clock::time_point deadline) {
    auto payload = co_await session_request(session, "config.get", deadline);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return gateway_ws::accent_from_config(*payload);
}

// Answers from the cache when allowed and fresh, else asks the Gateway and stores the list. Even a
// cached answer needs the connection to be up.
boost::asio::awaitable<platform::Result<gateway::AgentsListResult>> gateway_agents(
    std::shared_ptr<GatewayClient> client, bool force_refresh) {
    using Answer = platform::Result<gateway::AgentsListResult>;
    // Read before anything else, so that a target change at any later point shows up as a mismatch
    // when the list is kept or cached.
    const auto generation = client->generation.load();
    if (client->current_state() != gateway_ws::GatewayConnectionState::Up)
        co_return Answer(platform::fail(std::string(gateway_ws::k_unreachable)));
    if (!force_refresh) {
        std::optional<gateway::AgentsListResult> hit;
        {
            // The lock lives in this block only. It must be gone before the coroutine suspends,
            // and before cache_gateway_agents takes the config lock and then this one.
            auto cache = client->agents_cache.lock_or(gateway_ws::k_agents_unavailable);
            if (!cache) co_return Answer(std::unexpected(std::move(cache.error())));
            const auto& entry = **cache;
            // The age is cut to whole seconds before comparing: with a limit of 10 seconds, a list
            // 9.9 seconds old counts as 9 and is served, one of 10.0 is not.
            if (entry && entry->generation == generation &&
                std::chrono::floor<std::chrono::seconds>(Clock::now() - entry->fetched_at) <
                    client->settings.agents_cache_age)
                hit = entry->agents;
        }
        if (hit) {
            auto kept = connection_hooks::keep_if_same_gateway_generation(*client, generation, std::move(*hit));
            if (!kept) co_return Answer(std::unexpected(std::move(kept.error())));
            co_return std::move(*kept);
        }
    }
    auto fetched = co_await call_gateway_method<gateway::AgentsListResult>(client, gm::AgentsList{});
    if (!fetched) co_return fetched;
    // The cache gets a copy, as the list is still to be returned. A refusal fails the whole call,
    // because a generation that moved means the list came from the former Gateway.
    if (auto cached = gateway_ws::cache_gateway_agents(*client, generation, *fetched); !cached)
        co_return Answer(std::unexpected(std::move(cached.error())));
    co_return fetched;
}

// Gives the id only for a status of exactly "ready" with an id that is not blank. Trimming serves
// the test alone; the id is returned as it came, outer spaces included.
std::optional<std::string> ready_suspension_id(gateway::SuspendPrepareResponse response) {
    if (!response.status || *response.status != "ready" || !response.suspensionId) return std::nullopt;
    if (platform::text::trim(*response.suspensionId).empty()) return std::nullopt;
    return std::move(response.suspensionId);
}

namespace {

constexpr std::string_view k_route_unavailable = "Gateway route unavailable";
constexpr std::string_view k_route_moved = "Desktop Gateway changed; refresh before trying again.";
constexpr std::string_view k_sleep_route_changed = "Gateway sleep route changed; lease will self-expire.";

// Route-publication lock, then the config lock, as a target change takes them.
platform::Result<void> check_desktop_route(GatewayClient& client, std::uint64_t route_generation, bool need_target) {
    // set_gateway_target changes target and generation with both locks held, so the two reads
    // below see either the old pair or the new one, never a mix.
    auto publication = client.route_publication.lock_or(k_route_unavailable);
    if (!publication) return std::unexpected(std::move(publication.error()));
    auto config = client.config.lock_or(k_route_unavailable);
    if (!config) return std::unexpected(std::move(config.error()));
    if (client.generation.load() != route_generation) return platform::fail(std::string(k_route_moved));
    if (need_target && !(*config)->target) return platform::fail("Select a Gateway in the desktop app first.");
    return {};
}

}  // namespace

boost::asio::awaitable<platform::Result<nlohmann::json>> desktop_gateway_request(
    std::shared_ptr<GatewayClient> client, std::uint64_t route_generation, gm::RawGatewayMethod method,
    nlohmann::json params) {
    using Answer = platform::Result<nlohmann::json>;
    // The locks are released when the check returns, so none is held while the request is awaited.
    // A change during the wait is caught by the guard before dispatch or by the second check after
    // the answer.
    if (auto before = check_desktop_route(*client, route_generation, true); !before)
        co_return Answer(std::unexpected(std::move(before.error())));
    GatewayMethodRequest request = gm::RawMethod{method, std::move(params), route_generation};
    auto answered = co_await call_gateway_method<nlohmann::json>(client, std::move(request));
    if (!answered) co_return answered;
    // Asks for no target this time: removing the target moves the generation too, so the
    // comparison already covers it.
    if (auto after = check_desktop_route(*client, route_generation, false); !after)
        co_return Answer(std::unexpected(std::move(after.error())));
    // The acknowledgement is parsed only to judge it; the caller still receives the raw JSON. A
    // reply that arrived but does not parse or was not accepted becomes an error.
    if (method == gm::RawGatewayMethod::ChatSend) {
        auto ack = gateway::parse_gateway_response<gateway::ChatSendAck>("chat.send", *answered);
        if (!ack) co_return Answer(platform::fail(std::move(ack.error().message)));
        if (auto accepted = gateway::check_chat_send_status(*ack); !accepted)
            co_return Answer(platform::fail(std::move(accepted.error())));
    }
    co_return answered;
}

boost::asio::awaitable<platform::Result<void>> wait_for_gateway_route_up(std::shared_ptr<GatewayClient> client,
                                                                         std::string url, std::uint64_t generation) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (true) {
        // Looked at before the state on each round, so that a connection which is up for another
        // route does not count. A target that became remote yields no route and ends the wait too.
        const auto route = gateway_ws::local_gateway_route(*client);
        if (!route || route->first != url || route->second != generation)
            co_return platform::fail(std::string(k_sleep_route_changed));
        if (client->current_state() == gateway_ws::GatewayConnectionState::Up) co_return platform::Result<void>{};
        pause.expires_after(std::chrono::milliseconds(25));
        // A cancelled timer leaves this coroutine by an exception, not by a returned error.
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<platform::Result<void>> wait_for_gateway_ready(std::shared_ptr<GatewayClient> client,
                                                                      std::uint64_t generation) {
    while (true) {
        // Taken before looking, so that a change between the look and the
        // wait still ends the wait.
        const auto ticket = client->state_changed.ticket();
        if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
            co_return std::unexpected(std::move(same.error()));
        if (client->current_state() == gateway_ws::GatewayConnectionState::Up) co_return platform::Result<void>{};
        // Tested after the state, so a connection that is up wins. A paused loop would not come up
        // by itself, and waiting on would hang the caller.
        if (client->paused.load()) {
            std::string text = "Connect the app to this Gateway before opening it.";
            // The stored notice replaces the general text when there is one; a failed lock or an
            // empty notice keeps it.
            if (auto notice = client->notice.lock_or("unavailable"); notice && **notice) text = ***notice;
            co_return platform::fail(std::move(text));
        }
        co_await client->state_changed.wait(ticket);
    }
}

}  // namespace zentrova_desktop::gateway_requests
