/*
 * Checks a value that can be reached only through a lock guard, and the poisoning that follows
 * when an exception unwinds through such a guard. Most tests poison the value by throwing while a
 * guard is alive, then look at what the next lock does. A plain lock() calls the installed handler
 * or, without one, ends the process; lock_or() answers with an error instead.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.hpp"

namespace {

using platform::Guarded;

TEST(Guarded, DataIsReachedThroughTheGuardAndSharedAcrossThreads) {
    Guarded<int> counter("counter mutex poisoned", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The temporary guard lives to the end of the full expression, so the read, the
            // addition and the write happen under one lock. Four threads of 10000 steps then give
            // exactly 40000.
            for (int i = 0; i < 10000; ++i) ++*counter.lock();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), 40000);
    EXPECT_FALSE(counter.poisoned());
}

TEST(Guarded, GuardUnwoundByExceptionPoisonsAndLockThenCallsTheHandlerWithItsName) {
    Guarded<std::string> state("tray mutex poisoned", "ok");
    try {
        auto guard = state.lock();
        *guard = "half written";
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state.poisoned());

    std::string seen;
    // With a handler installed, the lock below reports the name and returns instead of ending the
    // process.
    state.set_poison_handler([&](std::string_view name) { seen = name; });
    { auto guard = state.lock(); }
    EXPECT_EQ(seen, "tray mutex poisoned");
}

TEST(Guarded, ExceptionThatDoesNotCrossTheGuardLeavesItClean) {
    Guarded<int> value("value", 1);
    {
        auto guard = value.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::runtime_error&) {
        }
    }
    // A guard taken while an outer exception is already in flight is clean too.
    try {
        // The destructor runs during unwinding, so its guard is both taken and dropped with an
        // exception in flight. Merely asking whether an exception is active would poison the value
        // here; what counts is one that began after the guard was taken.
        struct LockOnUnwind {
            Guarded<int>& value;
            ~LockOnUnwind() { auto guard = value.lock(); }
        } locker{value};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.poisoned());
}

TEST(Guarded, CheckedLockAnswersTheCallersSentenceWhenPoisoned) {
    Guarded<int> bridge("bridge", 0);
    // The guard inside this temporary result is released at the end of the statement, so the
    // lock() below does not block on it.
    EXPECT_TRUE(bridge.lock_or("Desktop document authority is unavailable.").has_value());
    try {
        auto guard = bridge.lock();
        throw 1;
    } catch (int) {
    }
    auto result = bridge.lock_or("Desktop document authority is unavailable.");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Desktop document authority is unavailable.");
}

TEST(Guarded, TryLockFailsWhileHeldElsewhere) {
    Guarded<int> lock("Gateway operation", 0);
    auto held = lock.lock();
    // held stays alive in this thread until after the join, so the attempt is bound to meet a
    // taken lock.
    std::thread other([&] { EXPECT_FALSE(lock.try_lock().has_value()); });
    other.join();
}

TEST(GuardedDeathTest, PoisonedLockIsFatalByDefaultWithItsName) {
    // The threadsafe style runs the test again from its start in a child process, which therefore
    // poisons its own state before reaching the fatal lock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> state("gateway config mutex poisoned", 0);
    try {
        auto guard = state.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_DEATH({ auto guard = state.lock(); }, "^gateway config mutex poisoned\n");
}

}  // namespace
