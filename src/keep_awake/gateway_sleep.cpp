/*
 * Runs the suspend and resume requests to a local Gateway, and the retry loop that follows a wake.
 * build_sleep_callbacks binds the operations to one client. Each request runs as a steps coroutine
 * inside with_timeout, so waiting for the route and making the call draw on a single deadline. On
 * wake, take_sleep_lease empties the shared lease slot into a WakeState, which must then go to
 * resume_gateway_after_wake together with the guard of the sleep hold. The hold itself is a
 * counter on the client, raised and lowered atomically.
 */
#include "keep_awake/gateway_sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/gateway_method_request.hpp"
#include "connection/gateway_requests.hpp"
#include "korvi/format.hpp"
#include "platform/async/race.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::gateway_sleep {

namespace {

namespace asio = boost::asio;
namespace gm = gateway_method_request;
using gateway_ws::GatewayClient;

constexpr std::string_view k_dropping =
    "dropping gateway sleep lease: route/mode changed across sleep; lease will self-expire";
constexpr std::string_view k_giving_up = "giving up on gateway wake resume; lease will self-expire";
constexpr int k_resume_attempts = 3;

// What the steps under a deadline leave: kept apart from the deadline's own
// failure, since a request's time-out is a failure of the steps.
template <class T>
struct Steps {
    platform::Result<T> outcome;
};

asio::awaitable<Steps<std::optional<std::string>>> prepare_steps(std::shared_ptr<GatewayClient> client,
                                                                 std::string owner_id, LocalGatewayRoute route,
                                                                 gateway_ws::Duration request_limit) {
    using Answer = Steps<std::optional<std::string>>;
    auto up = gateway_requests::wait_for_gateway_route_up(client, route.url, route.generation);
    auto ready = co_await std::move(up);
    if (!ready) co_return Answer{std::unexpected(ready.error())};
    gm::GatewayMethodRequest request = gm::SuspendPrepare{std::move(owner_id), route.url, route.generation};
    // The call gets the full limit again, but the outer deadline has been running since the route
    // wait began. With 3 seconds in all and a route that takes 2 to come up, about 1 second is
    // left for the answer.
    auto call = gateway_requests::call_gateway_method<gateway::SuspendPrepareResponse>(client, std::move(request),
                                                                                       request_limit);
    auto answer = co_await std::move(call);
    if (!answer) co_return Answer{std::unexpected(answer.error())};
    // An answer that is not "ready" is a success holding no id, so callers must tell it apart from
    // an error.
    co_return Answer{gateway_requests::ready_suspension_id(std::move(*answer))};
}

asio::awaitable<Steps<bool>> resume_steps(std::shared_ptr<GatewayClient> client, std::string suspension_id,
                                          LocalGatewayRoute route, gateway_ws::Duration request_limit) {
    using Answer = Steps<bool>;
    auto up = gateway_requests::wait_for_gateway_route_up(client, route.url, route.generation);
    auto ready = co_await std::move(up);
    if (!ready) co_return Answer{std::unexpected(ready.error())};
    gm::GatewayMethodRequest request = gm::SuspendResume{std::move(suspension_id), route.url, route.generation};
    auto call = gateway_requests::call_gateway_method<gateway::SuspendResumeResponse>(client, std::move(request),
                                                                                      request_limit);
    auto answer = co_await std::move(call);
    if (!answer) co_return Answer{std::unexpected(answer.error())};
    co_return Answer{answer->resumed};
}

// Lets an operation that is already complete fit the awaitable signature of nudge.
asio::awaitable<void> finished() { co_return; }

asio::awaitable<void> pause_for(Duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

// The wake task's steps; its frame, with the lease and the record copy, is
// gone before the caller drops the guard.
asio::awaitable<void> wake_steps(WakeState state) {
    // The state is a by-value parameter kept in the coroutine frame, so this reference stays valid
    // across every suspension below.
    auto& callbacks = state.callbacks;
    if (!callbacks.route_snapshot()) {
        if (state.lease) callbacks.log(std::string(k_dropping));
        co_return;
    }
    // Comes before the lease check, so a wake without a lease still prompts a reconnect.
    auto nudged = callbacks.nudge();
    co_await std::move(nudged);
    if (!state.lease) co_return;
    for (int attempt = 1; attempt <= k_resume_attempts; ++attempt) {
        // Read afresh for each attempt, because the route can change during a request or a pause.
        // The generation counts too: the same URL going from generation 4 to 5 drops the lease.
        const auto route = callbacks.route_snapshot();
        if (!route || *route != state.lease->route) {
            callbacks.log(std::string(k_dropping));
            co_return;
        }
        // Both arguments are copied, which leaves the lease whole for the next attempt.
        auto resume = callbacks.resume(state.lease->suspension_id, state.lease->route);
        auto resumed = co_await std::move(resume);
        // Resumed or not, the Gateway has answered: nothing to retry.
        if (resumed) co_return;
        callbacks.log(korvi::format("gateway wake resume attempt {} failed: {}", attempt, resumed.error().message));
        // No pause follows the last attempt. With the default timing the loop takes at most about
        // 13 seconds: three deadlines of 3 and two pauses of 2.
        if (attempt < k_resume_attempts) {
            auto pause = callbacks.sleep(callbacks.timing.retry_pause);
            co_await std::move(pause);
        }
    }
    callbacks.log(std::string(k_giving_up));
}

}  // namespace

SleepHoldGuard& SleepHoldGuard::operator=(SleepHoldGuard&& other) noexcept {
    // Without this test a self-move would run the release and then put it back, so the destructor
    // would run it a second time.
    if (this != &other) {
        if (m_release) m_release();
        m_release = std::exchange(other.m_release, nullptr);
    }
    return *this;
}

SleepHoldGuard::~SleepHoldGuard() {
    // A guard that was moved from is empty and releases nothing.
    if (m_release) std::exchange(m_release, nullptr)();
}

std::optional<LocalGatewayRoute> current_local_route(GatewayClient& client) {
    auto route = gateway_ws::local_gateway_route(client);
    if (!route) return std::nullopt;
    return LocalGatewayRoute{std::move(route->first), route->second};
}

GatewaySleepCallbacks build_sleep_callbacks(std::string owner_id, std::shared_ptr<GatewayClient> client,
                                            GatewaySleepTiming timing) {
    GatewaySleepCallbacks callbacks;
    callbacks.owner_id = std::move(owner_id);
    callbacks.route_snapshot = [client] { return current_local_route(*client); };
    // The deadline is copied into this closure and the resume one. Changing timing.deadline on a
    // finished record therefore has no effect on requests, while retry_pause is read from the
    // record at each pause. The captured pointer keeps the client alive as long as any copy of the
    // closure.
    callbacks.prepare = [client, limit = timing.deadline](std::string owner, LocalGatewayRoute route) {
        return prepare_gateway_suspend(client, std::move(owner), std::move(route), limit);
    };
    callbacks.resume = [client, limit = timing.deadline](std::string suspension_id, LocalGatewayRoute route) {
        return resume_gateway_suspend(client, std::move(suspension_id), std::move(route), limit);
    };
    callbacks.nudge = [client] {
        gateway_ws::wake_gateway_connection(*client);
        return finished();
    };
    callbacks.sleep = [](Duration limit) { return pause_for(limit); };
    callbacks.log = [](std::string text) { platform::log::line({"Gateway sleep: ", text}); };
    callbacks.lease = std::make_shared<LeaseSlot>("gateway sleep state mutex poisoned");
    callbacks.timing = timing;
    return callbacks;
}

asio::awaitable<platform::Result<std::optional<std::string>>> prepare_gateway_suspend(
    std::shared_ptr<GatewayClient> client, std::string owner_id, LocalGatewayRoute route, Duration deadline) {
    const auto limit = std::chrono::duration_cast<gateway_ws::Duration>(deadline);
    auto steps = prepare_steps(std::move(client), std::move(owner_id), std::move(route), limit);
    auto bounded = co_await platform::async::with_timeout(std::move(steps), limit);
    // Only the outer failure gets this text. A failure inside the steps, a request's own time-out
    // included, arrives in outcome and keeps its own message.
    if (!bounded) co_return platform::fail("Gateway sleep preparation timed out.");
    co_return std::move(bounded->outcome);
}

asio::awaitable<platform::Result<bool>> resume_gateway_suspend(std::shared_ptr<GatewayClient> client,
                                                               std::string suspension_id, LocalGatewayRoute route,
                                                               Duration deadline) {
    const auto limit = std::chrono::duration_cast<gateway_ws::Duration>(deadline);
    auto steps = resume_steps(std::move(client), std::move(suspension_id), std::move(route), limit);
    auto bounded = co_await platform::async::with_timeout(std::move(steps), limit);
    if (!bounded) co_return platform::fail("Gateway sleep resume timed out.");
    co_return std::move(bounded->outcome);
}

WakeState take_sleep_lease(const GatewaySleepCallbacks& callbacks) {
    std::optional<SleepLease> taken;
    {
        auto slot = callbacks.lease->lock();
        // Reading and emptying happen under one lock, so two wakes can't resume the same lease;
        // the second finds none.
        taken = std::exchange(*slot, std::nullopt);
    }
    return WakeState{callbacks, std::move(taken)};
}

// If the steps throw, the reset below is skipped, but the guard is a parameter and still gives the
// hold back when this coroutine's frame goes.
asio::awaitable<void> resume_gateway_after_wake(std::optional<SleepHoldGuard> guard, WakeState state) {
    auto steps = wake_steps(std::move(state));
    co_await std::move(steps);
    // Given back last, whatever the steps did.
    guard.reset();
}

// True obliges the caller to make exactly one matching release; false means nothing was counted.
bool hold_gateway_for_sleep(GatewayClient& client) {
    if (!gateway_ws::local_gateway_route(client)) return false;
    client.sleep_hold.fetch_add(1);
    return true;
}

void release_gateway_sleep_hold(GatewayClient& client) {
    auto count = client.sleep_hold.load();
    // A failed exchange reloads count, so the zero test is repeated on the current value. With a
    // count of 1 and two releases at once, one stores 0 and the other reloads 0 and stops, where a
    // plain subtraction would go below zero.
    while (count > 0 && !client.sleep_hold.compare_exchange_weak(count, count - 1)) {
    }
}

}  // namespace zentrova_desktop::gateway_sleep
