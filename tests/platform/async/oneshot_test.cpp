// One-shot slots: filled from any thread, awaited by a coroutine or waited on
// by a plain thread, "sender gone" when the sender goes unfilled, and a
// cancelled wait that leaves the slot usable.
#include "support/block_on.hpp"

#include <platform/async/oneshot.hpp>
#include <platform/async/race.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::Result;
using platform::async::OneShot;
using test_support::block_on;
using test_support::make_runtime;

using Slot = OneShot<std::string>;

TEST(OneShot, ValueSentFromAPlainThreadReachesTheAwaitingTask) {
    auto runtime = make_runtime();
    // The send races the receive's suspension: sometimes the value is there
    // first, sometimes the waiter is.
    for (int round = 0; round < 500; ++round) {
        auto [tx, rx] = Slot::make();
        std::thread sender([tx = std::move(tx), round]() mutable { EXPECT_TRUE(tx.send(std::to_string(round))); });
        auto got = block_on(*runtime, [](Slot::Receiver rx) -> awaitable<Result<std::string>> {
            co_return co_await rx.receive();
        }(std::move(rx)));
        // Joined before the ASSERT, since a failing ASSERT returns from the test and destroying a
        // joinable std::thread ends the process.
        sender.join();
        ASSERT_EQ(got, Result<std::string>(std::to_string(round)));
    }
}

TEST(OneShot, SenderDestroyedUnfilledGivesSenderGone) {
    auto runtime = make_runtime();
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = Slot::make();
        // Moving the sender into a local destroys it, still unfilled, when the thread's body ends;
        // that races the receive, so the sender may be gone before the wait starts or during it.
        std::thread dropper([tx = std::move(tx)]() mutable { Slot::Sender gone = std::move(tx); });
        auto got = block_on(*runtime, [](Slot::Receiver rx) -> awaitable<Result<std::string>> {
            co_return co_await rx.receive();
        }(std::move(rx)));
        dropper.join();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "sender gone");
        EXPECT_EQ(got.error().kind, "sender_gone");
    }
    // The blocking form says the same.
    auto [tx, rx] = Slot::make();
    { Slot::Sender gone = std::move(tx); }
    EXPECT_EQ(rx.wait().error().message, "sender gone");
}

TEST(OneShot, BlockingWaitTimesOutAndCanStillTakeALaterValue) {
    auto [tx, rx] = Slot::make();
    auto early = rx.wait_for(1ms);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, "timeout");
    EXPECT_EQ(rx.try_receive().error().kind, "timeout");

    std::thread sender([tx = std::move(tx)]() mutable { tx.send("late"); });
    // The longest wait chrono can express in hours: added to the current time in 64-bit
    // nanoseconds it would overflow, so the wait has to cope with it and still block until the
    // value comes.
    EXPECT_EQ(rx.wait_for(std::chrono::hours::max()), Result<std::string>("late"));
    sender.join();
    // Taken once, gone after.
    EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(OneShot, SendAnswersWhetherTheReceiverWasStillThere) {
    auto [tx, rx] = Slot::make();
    EXPECT_FALSE(tx.receiver_gone());
    { Slot::Receiver gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    // A send to a receiver that is gone fails but still spends the sender, as valid() shows next.
    EXPECT_FALSE(tx.send("dropped"));
    EXPECT_FALSE(tx.valid());

    auto [tx2, rx2] = Slot::make();
    EXPECT_TRUE(tx2.send("kept"));
    EXPECT_FALSE(tx2.send("twice"));  // spent
    EXPECT_EQ(rx2.try_receive(), Result<std::string>("kept"));
}

TEST(OneShot, CancelledReceiveLeavesTheSlotForALaterOne) {
    auto runtime = make_runtime();
    auto [tx, rx] = Slot::make();
    // The receiver goes in by reference, unlike in the tests above, so that it outlives the
    // cancelled coroutine and can receive again. Passed by value it would be destroyed with the
    // coroutine, and the send below would find no receiver.
    auto first = block_on(*runtime, [](Slot::Receiver& rx) -> awaitable<Result<std::string>> {
        co_return co_await platform::async::with_timeout(rx.receive(), 1ms);
    }(rx));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, "timeout");

    EXPECT_TRUE(tx.send("after the time-out"));
    auto second = block_on(*runtime, [](Slot::Receiver& rx) -> awaitable<Result<std::string>> {
        co_return co_await rx.receive();
    }(rx));
    EXPECT_EQ(second, Result<std::string>("after the time-out"));
}

// The deadline form against the moments a value can meet the deadline: in
// the slot already, handed to the waiter in the same turn as the deadline
// fires (a blocker holds the context until both are due, and the send's
// timer comes first), and sent only after the deadline. A value is answered
// or stays in the slot; it is never dropped.
TEST(OneShot, ADeadlineNeverDropsAValue) {
    {
        auto [tx, rx] = Slot::make();
        ASSERT_TRUE(tx.send("waiting"));
        boost::asio::io_context io;
        std::optional<Result<std::string>> got;
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> { got = co_await rx.receive_until(std::chrono::steady_clock::now() - 1s); },
            boost::asio::detached);
        io.run();
        EXPECT_EQ(got, Result<std::string>("waiting")) << "a value already there wins over a passed deadline";
    }
    {
        auto [tx, rx] = Slot::make();
        boost::asio::io_context io;
        // The timer falls due at 40 ms and the receive's deadline at about 50 ms, but the blocker
        // sleeps for 200 ms, so both are overdue when the context turns again. The earlier expiry
        // runs first: the value is handed over just before the deadline fires.
        boost::asio::steady_timer sends(io, 40ms);
        sends.async_wait([&tx](boost::system::error_code) { EXPECT_TRUE(tx.send("as it passes")); });
        std::optional<Result<std::string>> got;
        boost::asio::co_spawn(
            io, [&]() -> awaitable<void> { got = co_await rx.receive_within(50ms); }, boost::asio::detached);
        // Posted after the co_spawn, so on this single thread the coroutine is already waiting
        // when the sleep begins. The other way round the deadline would only start to count after
        // the sleep.
        boost::asio::post(io, [] { std::this_thread::sleep_for(200ms); });
        io.run();
        EXPECT_EQ(got, Result<std::string>("as it passes"));
    }
    {
        auto [tx, rx] = Slot::make();
        boost::asio::io_context io;
        std::optional<Result<std::string>> got;
        boost::asio::co_spawn(
            io, [&]() -> awaitable<void> { got = co_await rx.receive_within(1ms); }, boost::asio::detached);
        io.run();
        ASSERT_TRUE(got && !*got);
        EXPECT_EQ(got->error().kind, "timeout");
        EXPECT_TRUE(tx.send("after it"));
        EXPECT_EQ(rx.try_receive(), Result<std::string>("after it")) << "kept for a later receive";
    }
}

TEST(OneShot, TwoThreadsEachGetTheirOwnAnswer) {
    auto runtime = make_runtime();
    std::vector<std::thread> callers;
    std::vector<std::string> answers(2);
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs. Each
        // thread writes only its own element of a vector that already has its full size, so
        // answers needs no lock; the joins come before it is read.
        callers.emplace_back([&, i] {
            auto [tx, rx] = Slot::make();
            runtime->spawn([](Slot::Sender tx, int i) -> awaitable<void> {
                tx.send("answer " + std::to_string(i));
                co_return;
            }(std::move(tx), i));
            answers[i] = rx.wait().value_or("none");
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(answers, (std::vector<std::string>{"answer 0", "answer 1"}));
}

#ifndef NDEBUG
// The sender stays alive and unfilled in this function, so the wait on the worker has nothing to
// end it but the debug check. The runtime is made in here so that its threads start in the death
// test's child process.
void block_a_worker_on_a_slot() {
    auto runtime = make_runtime(2, 1);
    auto [tx, rx] = Slot::make();
    block_on(*runtime, [](Slot::Receiver rx) -> awaitable<void> {
        (void)rx.wait();
        co_return;
    }(std::move(rx)));
}

TEST(OneShotDeathTest, RuntimeWorkerThatBlocksIsStoppedInDebugBuilds) {
    // The threadsafe style runs the test binary again for the child instead of only forking, which
    // matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(block_a_worker_on_a_slot(), "runtime worker must not block");
}
#endif

}  // namespace
