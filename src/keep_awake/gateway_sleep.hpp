// The Gateway side of system sleep: a local Primary Gateway is asked to
// prepare before the computer sleeps ("gateway.suspend.prepare", whose
// "ready" answer is kept as a lease with the route it was taken for) and to
// resume after it wakes ("gateway.suspend.resume", up to three times while
// the route is unchanged). A sleep hold keeps the Gateway connection wanted
// across the sleep. The logind listener (sleep_bridge) decides when.
//
// Everything the wake task does goes through the operations of
// GatewaySleepCallbacks, so tests give it their own clock and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "connection/gateway_ws.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::gateway_sleep {

using Duration = std::chrono::nanoseconds;

// The Gateway a request is meant for; equal when both parts are.
struct LocalGatewayRoute {
    std::string url;
    std::uint64_t generation = 0;
    bool operator==(const LocalGatewayRoute&) const = default;
};

struct SleepLease {
    std::string suspension_id;
    LocalGatewayRoute route;
};

// The limits of one request: its deadline, which also covers the wait for
// the route to come up, and the pause between two resume attempts.
struct GatewaySleepTiming {
    Duration deadline = std::chrono::seconds(3);
    Duration retry_pause = std::chrono::seconds(2);
};

using LeaseSlot = platform::Guarded<std::optional<SleepLease>>;

// The owner id and the shared operations, bound to one Gateway connection.
// Copies share everything but the owner id text, the lease slot included.
struct GatewaySleepCallbacks {
    std::string owner_id;
    std::function<std::optional<LocalGatewayRoute>()> route_snapshot;
    // (owner id, route): the suspension id of a "ready" answer, none for any
    // other answer, or the failure's text.
    std::function<boost::asio::awaitable<platform::Result<std::optional<std::string>>>(std::string, LocalGatewayRoute)>
        prepare;
    // (suspension id, route): the answer's resumed flag, or the failure's text.
    std::function<boost::asio::awaitable<platform::Result<bool>>(std::string, LocalGatewayRoute)> resume;
    // Asks the connect loop to retry at once; never waits.
    std::function<boost::asio::awaitable<void>()> nudge;
    std::function<boost::asio::awaitable<void>(Duration)> sleep;
    // One line "Gateway sleep: {}" on standard error.
    std::function<void(std::string)> log;
    std::shared_ptr<LeaseSlot> lease;
    GatewaySleepTiming timing;
};

// Gives one sleep hold back when it goes, exactly once; moved, never copied.
class SleepHoldGuard {
public:
    explicit SleepHoldGuard(std::function<void()> release) : m_release(std::move(release)) {}
    SleepHoldGuard(SleepHoldGuard&& other) noexcept : m_release(std::exchange(other.m_release, nullptr)) {}
    SleepHoldGuard& operator=(SleepHoldGuard&& other) noexcept;
    SleepHoldGuard(const SleepHoldGuard&) = delete;
    SleepHoldGuard& operator=(const SleepHoldGuard&) = delete;
    ~SleepHoldGuard();

private:
    std::function<void()> m_release;
};

std::optional<LocalGatewayRoute> current_local_route(gateway_ws::GatewayClient& client);

// The record for one client; the lease slot starts empty.
GatewaySleepCallbacks build_sleep_callbacks(std::string owner_id, std::shared_ptr<gateway_ws::GatewayClient> client,
                                            GatewaySleepTiming timing = {});

// "gateway.suspend.prepare" with {"requestId"}: within the deadline, the
// route must be up and the Gateway answer. "Gateway sleep preparation timed
// out." when the deadline passes first.
boost::asio::awaitable<platform::Result<std::optional<std::string>>> prepare_gateway_suspend(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::string owner_id, LocalGatewayRoute route,
    Duration deadline);
// "gateway.suspend.resume" with {"suspensionId"}; "Gateway sleep resume timed
// out." when the deadline passes first.
boost::asio::awaitable<platform::Result<bool>> resume_gateway_suspend(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                                      std::string suspension_id,
                                                                      LocalGatewayRoute route, Duration deadline);

// A copy of the record and the lease taken out of its slot.
struct WakeState {
    GatewaySleepCallbacks callbacks;
    std::optional<SleepLease> lease;
};
WakeState take_sleep_lease(const GatewaySleepCallbacks& callbacks);

// The wake task: nudges the connection when a route exists and resumes the
// lease up to three times while its route holds; the guard goes last.
boost::asio::awaitable<void> resume_gateway_after_wake(std::optional<SleepHoldGuard> guard, WakeState state);

// One more sleep hold when a local route exists (true), else nothing
// (false). The release takes one back and never goes below zero.
bool hold_gateway_for_sleep(gateway_ws::GatewayClient& client);
void release_gateway_sleep_hold(gateway_ws::GatewayClient& client);

}  // namespace zentrova_desktop::gateway_sleep
