// Wake-all notification and the watch cell: no wake-up or update is lost
// between checking and waiting, nothing is stored for later waiters, and a
// cancelled waiter leaves the primitive working.
#include "support/block_on.hpp"

#include <platform/async/notify.hpp>
#include <platform/async/race.hpp>
#include <platform/async/watch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::Result;
using platform::async::Notify;
using platform::async::Watch;
using test_support::block_on;
using test_support::make_runtime;

// A missed wake-up fails the test where it happened instead of leaving the
// binary hung: each wait has a bound far beyond anything a passing run needs.
constexpr auto missed_wake_up = 30s;

awaitable<bool> woken(Notify& n, Notify::Ticket ticket) {
    co_return (co_await platform::async::with_timeout(n.wait(ticket), missed_wake_up)).has_value();
}

TEST(Notify, TicketTakenBeforeTheCheckNeverMissesTheWakeUp) {
    auto runtime = make_runtime(4, 1);
    // Each round: a task waits for a flag with ticket, check, wait; a plain
    // thread sets the flag and notifies at a random moment in between.
    for (int round = 0; round < 2000; ++round) {
        Notify notify;
        std::atomic<bool> flag{false};
        std::thread setter([&] {
            flag = true;
            notify.notify_all();
        });
        const bool seen = block_on(*runtime, [](Notify& n, std::atomic<bool>& flag) -> awaitable<bool> {
            for (;;) {
                auto ticket = n.ticket();
                if (flag) co_return true;
                if (!co_await woken(n, ticket)) co_return false;
            }
        }(notify, flag));
        setter.join();
        ASSERT_TRUE(seen) << "round " << round << " missed the wake-up";
    }
}

TEST(Notify, WakesEveryRegisteredWaiterAndStoresNothing) {
    auto runtime = make_runtime(4, 1);
    Notify notify;
    constexpr int waiters = 16;
    std::atomic<int> awake{0};
    std::atomic<int> missed{0};
    std::atomic<int> registered{0};
    for (int i = 0; i < waiters; ++i) {
        runtime->spawn([](Notify& n, std::atomic<int>& registered, std::atomic<int>& awake,
                          std::atomic<int>& missed) -> awaitable<void> {
            auto ticket = n.ticket();
            ++registered;
            ++(co_await woken(n, ticket) ? awake : missed);
        }(notify, registered, awake, missed));
    }
    test_support::spin_until([&] { return registered >= waiters; });
    notify.notify_all();

    // The earlier notify left nothing behind for a wait that starts now.
    auto later = block_on(*runtime, [](Notify& n) -> awaitable<Result<void>> {
        co_return co_await platform::async::with_timeout(n.wait(), 5ms);
    }(notify));
    EXPECT_EQ(later.error().kind, "timeout");
    test_support::spin_until([&] { return awake + missed >= waiters; });
    runtime->shutdown();
    EXPECT_EQ(awake, waiters);
    EXPECT_EQ(missed, 0);
}

TEST(Notify, CancelledWaitersDoNotPileUpOrBlockTheNext) {
    auto runtime = make_runtime(2, 1);
    Notify notify;
    auto outcome = block_on(*runtime, [](Notify& n) -> awaitable<bool> {
        for (int i = 0; i < 200; ++i) {
            auto r = co_await platform::async::with_timeout(n.wait(), 0ms);
            if (r.has_value()) co_return false;
        }
        // Still works for a real waiter after all those cancellations.
        auto ticket = n.ticket();
        n.notify_all();
        co_return co_await woken(n, ticket);
    }(notify));
    EXPECT_TRUE(outcome);
}

TEST(Watch, ChangedAnswersAtOnceForAnOldVersionAndWaitsForTheCurrentOne) {
    auto runtime = make_runtime();
    Watch<std::string> watch("stopped");
    auto first = watch.get();
    EXPECT_EQ(first.version, 0u);
    watch.set("connecting");
    auto snapshot = block_on(*runtime, [](Watch<std::string>& w, std::uint64_t seen)
                                           -> awaitable<Result<Watch<std::string>::Snapshot>> {
        co_return co_await platform::async::with_timeout(w.changed(seen), missed_wake_up);
    }(watch, first.version));
    ASSERT_TRUE(snapshot) << "an old version must answer at once";
    EXPECT_EQ(snapshot->value, "connecting");
    EXPECT_EQ(snapshot->version, 1u);

    auto waited = block_on(*runtime, [](Watch<std::string>& w) -> awaitable<Result<Watch<std::string>::Snapshot>> {
        co_return co_await platform::async::with_timeout(w.changed(w.version()), 5ms);
    }(watch));
    EXPECT_EQ(waited.error().kind, "timeout");
}

TEST(Watch, FollowerNeverMissesTheLastUpdate) {
    auto runtime = make_runtime(4, 1);
    constexpr int updates = 5000;
    Watch<int> watch(0);
    std::thread setter([&] {
        for (int i = 1; i <= updates; ++i) watch.set(i);
    });
    auto last = block_on(*runtime, [](Watch<int>& w) -> awaitable<int> {
        auto seen = w.get();
        int previous = seen.value;
        while (seen.value != updates) {
            auto next = co_await platform::async::with_timeout(w.changed(seen.version), missed_wake_up);
            // Stuck short of the last update: it was missed.
            if (!next) co_return -2;
            seen = std::move(*next);
            // Values only move forward: updates may be skipped, never reordered.
            if (seen.value < previous) co_return -1;
            previous = seen.value;
        }
        co_return seen.value;
    }(watch));
    setter.join();
    EXPECT_EQ(last, updates) << "-1: values went backwards; -2: the follower missed an update";
    EXPECT_EQ(watch.version(), static_cast<std::uint64_t>(updates));
}

}  // namespace
