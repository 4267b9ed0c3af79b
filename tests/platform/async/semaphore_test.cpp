// The async semaphore: permits as objects, deadlines, FIFO hand-off, close(),
// and a pool that stays consistent through cancellations and contention.
#include "support/block_on.hpp"

#include <platform/async/race.hpp>
#include <platform/async/semaphore.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::Result;
using platform::async::AsyncSemaphore;
using Permit = AsyncSemaphore::Permit;
using test_support::block_on;
using test_support::make_runtime;

// A permit is an object: it goes back to the pool by release() or by leaving scope, and this
// coroutine uses both ways. Everything runs in one task, so nobody else can free the only permit
// while the second acquire waits.
TEST(AsyncSemaphore, PermitsGoBackWhenDroppedAndADeadlineAnswersTimedOut) {
    auto runtime = make_runtime();
    AsyncSemaphore semaphore(1);
    auto outcome = block_on(*runtime, [](AsyncSemaphore& s) -> awaitable<std::string> {
        auto held = co_await s.acquire();
        if (!held) co_return "first acquire failed";
        auto late = co_await s.acquire_for(2ms);
        if (late || late.error().kind != "timeout") co_return "second acquire did not time out";
        // A timed-out waiter must have left the queue without touching the count: held still owns
        // the one permit, so both numbers are zero here.
        if (s.waiting() != 0 || s.available() != 0) co_return "pool inconsistent after time-out";
        held->release();
        // The deadline has already been reached when the call looks at it, so this passes only if
        // a free permit is preferred over an expired deadline.
        auto again = co_await s.acquire_until(std::chrono::steady_clock::now());
        if (!again) co_return "released permit was not available";
        co_return "ok";
    }(semaphore));
    EXPECT_EQ(outcome, "ok");
    // held was released by hand and again went out of scope as the coroutine ended. The count is
    // exactly 1; a permit given back twice would show as 2.
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, ReleasedPermitGoesToTheOldestWaiter) {
    auto runtime = make_runtime(1, 1);  // one worker: the order of spawns is the order of waits
    AsyncSemaphore semaphore(0);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        // The lambda captures nothing and takes all it needs as parameters. The closure is a
        // temporary that is gone after this statement, while the coroutine frame, which keeps its
        // parameters, is still waiting.
        runtime->spawn([](AsyncSemaphore& s, int i, std::mutex& m, std::vector<int>& order,
                          std::atomic<int>& done) -> awaitable<void> {
            auto permit = co_await s.acquire();
            {
                std::lock_guard lock(m);
                order.push_back(i);
            }
            ++done;
            // Passing the permit on here lets one release() from the test thread serve all five
            // tasks, each waking the next.
            permit->release();
        }(semaphore, i, mutex, order, done));
    }
    // All five have to be queued before the first permit appears; otherwise a late task could find
    // it free and the order would prove nothing.
    test_support::spin_until([&] { return semaphore.waiting() >= 5; });
    semaphore.release();
    test_support::spin_until([&] { return done >= 5; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(semaphore.available(), 1u);
}

// try_acquire never overtakes a queued waiter: a permit released while one
// waits belongs to it, even if try_acquire runs before it has resumed.
TEST(AsyncSemaphore, TryAcquireTakesOnlyAFreePermitNobodyWaitsFor) {
    // try_acquire has three answers: an error once the semaphore is closed, a value holding an
    // empty optional when no permit can be had, and a value holding a permit. Hence the two-step
    // checks, first on the result and then on the optional inside it.
    auto runtime = make_runtime(1, 1);
    AsyncSemaphore semaphore(1);
    auto first = semaphore.try_acquire();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(semaphore.available(), 0u);
    auto none = semaphore.try_acquire();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // The waiter keeps its permit past its own end, so that a loaded machine
    // finishing it early cannot hand the permit back before try_acquire runs.
    std::atomic<bool> waited{false};
    std::optional<AsyncSemaphore::Permit> kept;
    runtime->spawn([](AsyncSemaphore& s, std::atomic<bool>& waited,
                      std::optional<AsyncSemaphore::Permit>& kept) -> awaitable<void> {
        auto permit = co_await s.acquire();
        if (permit) kept.emplace(std::move(*permit));
        // Set last, after the permit has been moved into kept. The test thread touches kept only
        // once it has seen this flag, so the two threads never use the optional at the same time.
        waited = permit.has_value();
    }(semaphore, waited, kept));
    test_support::spin_until([&] { return semaphore.waiting() >= 1; });
    semaphore.release();  // straight to the waiter
    auto behind_waiter = semaphore.try_acquire();
    ASSERT_TRUE(behind_waiter);
    EXPECT_FALSE(behind_waiter->has_value());
    test_support::spin_until([&] { return waited.load(); });

    first->reset();  // both permits go back to the pool
    kept.reset();
    // The pool began with 1 permit and the bare release() added another, so dropping first and
    // kept leaves 2.
    EXPECT_EQ(semaphore.available(), 2u);
    semaphore.close();
    auto closed = semaphore.try_acquire();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, "closed");
}

TEST(AsyncSemaphore, CloseFailsEveryWaiterAndEveryLaterAcquire) {
    auto runtime = make_runtime();
    AsyncSemaphore semaphore(0);
    constexpr int waiters = 6;
    std::atomic<int> closed_seen{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < waiters; ++i) {
        runtime->spawn([](AsyncSemaphore& s, std::atomic<int>& closed, std::atomic<int>& finished) -> awaitable<void> {
            // The longest limit there is: it must saturate, not overflow.
            auto permit = co_await s.acquire_for(std::chrono::steady_clock::duration::max());
            // Closed answers and finished tasks are counted apart, so a waiter that ends with a
            // different error fails the comparison below instead of leaving the test spinning
            // until the guard aborts it.
            if (!permit && permit.error().kind == "closed") ++closed;
            ++finished;
        }(semaphore, closed_seen, finished));
    }
    // Closing earlier would let some tasks meet an already closed semaphore, and the waking of
    // queued waiters would go partly untested.
    test_support::spin_until([&] { return semaphore.waiting() >= waiters; });
    semaphore.close();
    test_support::spin_until([&] { return finished >= waiters; });
    EXPECT_EQ(closed_seen, waiters);
    EXPECT_TRUE(semaphore.is_closed());
    semaphore.release();  // a permit given back after close() hands out nothing
    auto later = block_on(*runtime, [](AsyncSemaphore& s) -> awaitable<Result<Permit>> {
        co_return co_await s.acquire();
    }(semaphore));
    EXPECT_EQ(later.error().kind, "closed");
    EXPECT_EQ(later.error().message, "closed");
}

TEST(AsyncSemaphore, CancelledWaiterLeavesThePoolConsistent) {
    auto runtime = make_runtime();
    AsyncSemaphore semaphore(0);
    auto outcome = block_on(*runtime, [](AsyncSemaphore& s) -> awaitable<std::string> {
        for (int i = 0; i < 100; ++i) {
            // The pool is empty, so the zero time-out has to win each of the 100 rounds, and each
            // abandoned acquire must take itself off the queue.
            auto r = co_await platform::async::with_timeout(s.acquire(), 0ms);
            if (r) co_return "acquired from an empty pool";
        }
        if (s.waiting() != 0) co_return "cancelled waiters stayed queued";
        s.release();
        // The permit went to the pool, not to one of the cancelled waiters.
        if (s.available() != 1) co_return "released permit lost";
        // This acquire has no deadline. If the permit had gone to a dead waiter it would hang
        // until the guard in block_on aborts.
        auto permit = co_await s.acquire();
        co_return permit ? "ok" : "acquire failed";
    }(semaphore));
    EXPECT_EQ(outcome, "ok");
}

// Sixteen tasks on four workers compete for three permits. Each counts itself in holders while it
// has a permit, and most keeps the highest count seen.
TEST(AsyncSemaphore, NeverMoreHoldersThanPermitsUnderContention) {
    auto runtime = make_runtime(4, 1);
    constexpr int permits = 3;
    constexpr int tasks = 16;
    constexpr int rounds = 200;
    AsyncSemaphore semaphore(permits);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int t = 0; t < tasks; ++t) {
        runtime->spawn([](AsyncSemaphore& s, std::atomic<int>& holders, std::atomic<int>& most,
                          std::atomic<int>& done) -> awaitable<void> {
            for (int r = 0; r < rounds; ++r) {
                auto permit = co_await s.acquire();
                int now = ++holders;
                int seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange reloads seen:
                // with now 3 and seen 2, if another task stores 3 first, seen becomes 3 and the
                // loop ends.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // In rounds 0, 3, 6 and so on the permit is held across a suspension, so other
                // tasks get to run on this worker while it is taken.
                if (r % 3 == 0) co_await test_support::sleep_for(0ms);
                // Must come before the permit is dropped at the end of the loop body. In the other
                // order the next holder could count itself first and push most to 4 with no fault
                // in the semaphore.
                --holders;
            }
            ++done;
        }(semaphore, holders, most, done));
    }
    test_support::spin_until([&] { return done >= tasks; });
    EXPECT_LE(most, permits);
    // Each permit dies at the end of its round, before its task adds to done, so by now all three
    // are back.
    EXPECT_EQ(semaphore.available(), static_cast<std::size_t>(permits));
}

}  // namespace
