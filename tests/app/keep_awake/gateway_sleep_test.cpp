// The Gateway's side of system sleep without a Gateway: the wake task with
// operations of the test's own (its clock, log and answers recorded in
// order), the sleep-hold count, and the deadline of a request whose route
// never comes up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "keep_awake/gateway_sleep.hpp"
#include "platform/async/runtime.hpp"

namespace zentrova_desktop {
namespace {

namespace asio = boost::asio;
namespace gs = gateway_sleep;
using gs::LocalGatewayRoute;

// Each test gets its own runtime with two worker threads, and run() drives a coroutine on it while
// the test thread waits. The wake test hands scripted callbacks to the wake task and compares the
// recorded steps with an exact list. The other two tests use a client whose target is set straight
// in its config, and read its hold count or its error messages.
class GatewaySleep : public ::testing::Test {
protected:
    void SetUp() override { runtime = platform::async::Runtime::start({.worker_threads = 2}).value(); }
    void TearDown() override { runtime->shutdown(); }

    // Blocks the test thread until the coroutine ends. The strand keeps its handlers from running
    // at the same time on both workers, and an exception thrown inside comes out again at
    // future.get().
    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // There is no T to return here, and the coroutine may still be using the test's
            // objects, so the whole process ends instead of just this test.
            ADD_FAILURE() << "the operation did not finish";
            std::abort();
        }
        return future.get();
    }

    std::unique_ptr<platform::async::Runtime> runtime;
};

// What the wake task did, in order.
struct Trace {
    // The callbacks add steps on runtime threads. The test reads steps without the lock, which
    // works because run() has returned by then.
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
};

// Finishes at once, so a scripted two-second pause costs the test no time.
asio::awaitable<void> done() { co_return; }
// Takes the value by copy because an awaitable starts only when it is awaited, and a reference to
// the caller's temporary could be dead by then.
asio::awaitable<platform::Result<bool>> answer(platform::Result<bool> value) { co_return value; }

// Routes in turn (the last one again once they run out) and resume answers
// in turn.
gs::GatewaySleepCallbacks scripted(std::shared_ptr<Trace> trace, std::vector<std::optional<LocalGatewayRoute>> routes,
                                   std::vector<platform::Result<bool>> answers) {
    gs::GatewaySleepCallbacks callbacks;
    callbacks.owner_id = "linux-sleep-test";
    // The position lives behind a shared pointer, so copies of the callback move one common
    // counter.
    auto route_at = std::make_shared<std::size_t>(0);
    callbacks.route_snapshot = [routes, route_at] {
        // Stays on the last route: with two routes, calls one, two and three read index 0, 1 and
        // 1. The list must hold at least one entry, since size() - 1 wraps around on an empty one.
        const auto i = std::min(*route_at, routes.size() - 1);
        ++*route_at;
        return routes[i];
    };
    auto answer_at = std::make_shared<std::size_t>(0);
    callbacks.resume = [trace, answers, answer_at](std::string id, LocalGatewayRoute route) {
        trace->add("resume " + id + " " + route.url + " " + std::to_string(route.generation));
        // Answers do not repeat as routes do. at() throws on a resume beyond the script, so an
        // extra attempt cannot pass unnoticed as a repeated answer.
        return answer(answers.at((*answer_at)++));
    };
    callbacks.nudge = [trace] {
        trace->add("nudge");
        return done();
    };
    callbacks.sleep = [trace](gs::Duration pause) {
        trace->add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
        return done();
    };
    callbacks.log = [trace](std::string text) { trace->add("log " + text); };
    callbacks.lease = std::make_shared<gs::LeaseSlot>("gateway sleep state mutex poisoned");
    return callbacks;
}

TEST_F(GatewaySleep, TheWakeTaskResumesWhileTheRouteHoldsAndGivesTheHoldBackLast) {
    const LocalGatewayRoute route{"ws://127.0.0.1:18789", 5};
    // Same URL, next generation: the two routes differ in the generation alone, so the case that
    // uses both shows that an equal URL is not enough to keep the lease.
    const LocalGatewayRoute moved{"ws://127.0.0.1:18789", 6};
    const std::string dropping =
        "log dropping gateway sleep lease: route/mode changed across sleep; lease will self-expire";
    // The double spaces are intended. The id is " s-1 " with a space at each end, and the trace
    // line adds its own separators around it.
    const std::string resume = "resume  s-1  ws://127.0.0.1:18789 5";
    const platform::Result<bool> failed = platform::fail("Gateway unreachable — retrying");
    // In the case that goes from generation 5 to 6, the first reading still leads to the nudge,
    // and a later one drops the lease without a resume call.
    const struct {
        const char* name;
        std::vector<std::optional<LocalGatewayRoute>> routes;
        bool lease;
        // An answer of false is a completed call and ends the task, while a failure is tried
        // again. Three failures give three resume steps with two pauses between them, and no pause
        // after the last.
        std::vector<platform::Result<bool>> answers;
        std::vector<std::string> steps;
    } cases[] = {
        {"no route, a lease", {std::nullopt}, true, {}, {dropping}},
        {"no route, no lease", {std::nullopt}, false, {}, {}},
        {"a route, no lease", {route}, false, {}, {"nudge"}},
        {"resumed", {route}, true, {true}, {"nudge", resume}},
        {"not resumed: no retry", {route}, true, {false}, {"nudge", resume}},
        {"the Gateway set again between sleep and wake", {route, moved}, true, {}, {"nudge", dropping}},
        {"one failure, then resumed",
         {route},
         true,
         {failed, true},
         {"nudge", resume, "log gateway wake resume attempt 1 failed: Gateway unreachable — retrying", "sleep 2000",
          resume}},
        {"three failures",
         {route},
         true,
         {failed, failed, failed},
         {"nudge", resume, "log gateway wake resume attempt 1 failed: Gateway unreachable — retrying", "sleep 2000",
          resume, "log gateway wake resume attempt 2 failed: Gateway unreachable — retrying", "sleep 2000", resume,
          "log gateway wake resume attempt 3 failed: Gateway unreachable — retrying",
          "log giving up on gateway wake resume; lease will self-expire"}},
        {"the route goes between attempts",
         {route, route, std::nullopt},
         true,
         {failed},
         {"nudge", resume, "log gateway wake resume attempt 1 failed: Gateway unreachable — retrying", "sleep 2000",
          dropping}},
    };
    for (const auto& c : cases) {
        auto trace = std::make_shared<Trace>();
        auto callbacks = scripted(trace, c.routes, c.answers);
        // The suspension id is sent back exactly as the Gateway gave it.
        if (c.lease) *callbacks.lease->lock() = gs::SleepLease{" s-1 ", route};
        // The lease leaves the slot before the task starts, so the slot is empty both in the cases
        // that resume and in those that drop the lease.
        auto state = gs::take_sleep_lease(callbacks);
        EXPECT_FALSE(*callbacks.lease->lock()) << c.name << ": the slot is emptied";
        auto releases = std::make_shared<int>(0);
        // The guard is built inside the optional and then moved into the task. Its release has to
        // be in the trace by the time run() returns.
        std::optional<gs::SleepHoldGuard> guard(std::in_place, [trace, releases] {
            ++*releases;
            trace->add("release");
        });
        run(gs::resume_gateway_after_wake(std::move(guard), std::move(state)));
        auto expected = c.steps;
        // Added to every case as the final step, so a hold given back before a retry or before the
        // last log line fails the comparison.
        expected.push_back("release");
        EXPECT_EQ(trace->steps, expected) << c.name;
        EXPECT_EQ(*releases, 1) << c.name;
    }
}

TEST_F(GatewaySleep, TheHoldCountFollowsTheLocalRouteAndNeverGoesBelowZero) {
    auto client = gateway_ws::new_gateway_client();
    // A release at zero must leave zero. The count is unsigned, so a plain decrement would wrap to
    // a huge value.
    gs::release_gateway_sleep_hold(*client);
    EXPECT_EQ(client->sleep_hold.load(), 0u);
    EXPECT_FALSE(gs::hold_gateway_for_sleep(*client)) << "no Primary Gateway";
    EXPECT_EQ(client->sleep_hold.load(), 0u);

    // A hold needs both a loopback host and remote set to false. The host is matched without
    // regard to case, and a loopback URL marked as remote is refused.
    const struct {
        const char* url;
        bool remote;
        bool held;
    } targets[] = {
        {"ws://127.0.0.1:18789", false, true},
        {"wss://LocalHost:443/x", false, true},
        {"ws://[::1]:18789", false, true},
        {"ws://192.168.1.4:18789", false, false},
        {"ws://127.0.0.1:18789", true, false},  // a remote target reached through a local port
    };
    for (const auto& t : targets) {
        auto target = gateway_ws::GatewayTarget::from(t.url, std::nullopt, std::nullopt, std::nullopt, t.remote);
        client->config.lock()->target = std::move(target);
        // The client is shared by all rows, so the count builds up: 1, 2, 3, and then it stays at
        // 3 for the two refused targets.
        const auto before = client->sleep_hold.load();
        EXPECT_EQ(gs::hold_gateway_for_sleep(*client), t.held) << t.url;
        EXPECT_EQ(client->sleep_hold.load(), before + (t.held ? 1 : 0)) << t.url;
    }
    EXPECT_EQ(client->sleep_hold.load(), 3u);
    // Five releases against three holds: 2, 1, 0, and then two more that change nothing.
    for (int i = 0; i < 5; ++i) gs::release_gateway_sleep_hold(*client);
    EXPECT_EQ(client->sleep_hold.load(), 0u);

    // Guards give back one each, once, also when moved.
    client->config.lock()->target = gateway_ws::GatewayTarget::from("ws://127.0.0.1:18789");
    ASSERT_TRUE(gs::hold_gateway_for_sleep(*client));
    ASSERT_TRUE(gs::hold_gateway_for_sleep(*client));
    {
        // Two holds are out and one guard is moved into another. Both objects are destroyed at the
        // end of the block, yet the count falls only from 2 to 1, so the moved-from guard must not
        // release.
        gs::SleepHoldGuard first([&] { gs::release_gateway_sleep_hold(*client); });
        gs::SleepHoldGuard moved = std::move(first);
    }
    EXPECT_EQ(client->sleep_hold.load(), 1u);
}

TEST_F(GatewaySleep, TheDeadlineCoversTheWaitForTheRouteToComeUp) {
    auto client = gateway_ws::new_gateway_client();
    client->config.lock()->target = gateway_ws::GatewayTarget::from("ws://127.0.0.1:18789");
    // The generation is read from the client, so the route counts as current and the calls get as
    // far as waiting for it.
    const LocalGatewayRoute route{"ws://127.0.0.1:18789", client->generation.load()};
    const auto limit = std::chrono::milliseconds(200);

    auto prepared = run(gs::prepare_gateway_suspend(client, "linux-sleep-test", route, limit));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, "Gateway sleep preparation timed out.");
    auto resumed = run(gs::resume_gateway_suspend(client, "s-1", route, limit));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message, "Gateway sleep resume timed out.");

    // One generation above the client's. The error is the changed-route one and not the timeout,
    // so a mismatch is told apart from a route that is merely not up yet.
    const LocalGatewayRoute older{route.url, route.generation + 1};
    auto moved = run(gs::prepare_gateway_suspend(client, "linux-sleep-test", older, limit));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Gateway sleep route changed; lease will self-expire.");
}

}  // namespace
}  // namespace zentrova_desktop
