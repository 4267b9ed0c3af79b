// The bounded channel: order, room and fullness, closing (drain, then
// closed), deadlines that never lose a value, cancellation of waiting
// senders, and many producers and consumers at once.
#include "support/block_on.hpp"

#include <platform/async/channel.hpp>
#include <platform/async/race.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::Result;
using platform::async::Channel;
using test_support::block_on;
using test_support::make_runtime;

// With room for two, values 1 and 2 fill the buffer and 3 is refused as "full" without being
// stored, so the size stays 2. After close() the buffer is still full, yet the next refusal says
// "closed": being closed is reported ahead of being full.
TEST(Channel, TrySendAnswersFullOrClosedAtOnce) {
    Channel<int> channel(2);
    EXPECT_TRUE(channel.try_send(1).has_value());
    EXPECT_TRUE(channel.try_send(2).has_value());
    auto full = channel.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, "full");
    EXPECT_EQ(channel.size(), 2u);
    channel.close();
    EXPECT_EQ(channel.try_send(4).error().kind, "closed");
    // Closed, but what is buffered still comes out, in order.
    EXPECT_EQ(channel.try_receive(), Result<int>(1));
    EXPECT_EQ(channel.try_receive(), Result<int>(2));
    EXPECT_EQ(channel.try_receive().error().kind, "closed");
}

TEST(Channel, SendWaitsForRoomAndReceiversDrainBeforeClosed) {
    auto runtime = make_runtime();
    Channel<int> channel(1);
    std::atomic<int> sent{0};
    std::atomic<bool> producer_done{false};
    // The lambda captures nothing and takes its state as parameters, because the closure object is
    // a temporary while the coroutine runs on: parameters are kept in the coroutine frame,
    // captures would dangle. The references still need the test's locals to outlive the task,
    // hence the wait for producer_done at the end.
    runtime->spawn([](Channel<int>& c, std::atomic<int>& sent, std::atomic<bool>& done) -> awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
            if (!co_await c.send(i)) break;
            ++sent;
        }
        c.close();
        done = true;
    }(channel, sent, producer_done));
    // With room for one, the producer stops at the second value.
    test_support::spin_until([&] { return sent >= 1; });
    EXPECT_LE(sent, 2);

    auto received = block_on(*runtime, [](Channel<int>& c) -> awaitable<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto v = co_await c.receive();
            if (!v) {
                // The -1 marks an end by "closed". Any other error would end the loop without it,
                // and the comparison with {1, 2, 3, -1} would fail.
                if (v.error().kind == "closed") out.push_back(-1);
                co_return out;
            }
            out.push_back(*v);
        }
    }(channel));
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, -1}));
    // The receiver can see the close before the producer's next statement runs.
    test_support::spin_until([&] { return producer_done.load(); });
    EXPECT_TRUE(producer_done);
}

TEST(Channel, CloseFailsWaitingSendersAndWaitingReceivers) {
    // One worker: a task spawned after the waiters starts only once each of
    // them has gone into its wait.
    auto runtime = make_runtime(1);
    Channel<int> full(1);
    ASSERT_TRUE(full.try_send(0).has_value());
    Channel<int> empty(1);
    std::atomic<int> closed{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        runtime->spawn([](Channel<int>& c, std::atomic<int>& closed, std::atomic<int>& finished) -> awaitable<void> {
            auto r = co_await c.send(1);
            if (!r && r.error().kind == "closed") ++closed;
            // Counted last, after closed, so that finished reaching 6 means closed has its final
            // value too.
            ++finished;
        }(full, closed, finished));
        runtime->spawn([](Channel<int>& c, std::atomic<int>& closed, std::atomic<int>& finished) -> awaitable<void> {
            auto r = co_await c.receive();
            if (!r && r.error().kind == "closed") ++closed;
            ++finished;
        }(empty, closed, finished));
    }
    block_on(*runtime, []() -> awaitable<void> { co_return; }());
    full.close();
    empty.close();
    test_support::spin_until([&] { return finished >= 6; });
    EXPECT_EQ(closed, 6);
    // The buffered value survived the close; the waiting senders' did not.
    EXPECT_EQ(full.try_receive(), Result<int>(0));
    EXPECT_EQ(full.try_receive().error().kind, "closed");
}

TEST(Channel, DeadlinesAnswerTimedOutWithoutLosingOrDuplicatingValues) {
    auto runtime = make_runtime(4, 1);
    constexpr int count = 3000;
    Channel<int> channel(4);
    // A plain thread cannot co_await, so it retries the same i until there is room; that keeps the
    // values in order from 0 to 2999.
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            while (!channel.try_send(i)) std::this_thread::yield();
        }
    });
    // Deadlines so short that most receives time out while values arrive:
    // each value must still come out exactly once, in order.
    auto outcome = block_on(*runtime, [](Channel<int>& c) -> awaitable<std::string> {
        int expected = 0;
        int timeouts = 0;
        while (expected < count) {
            auto v = co_await c.receive_until(std::chrono::steady_clock::now() + std::chrono::microseconds(50));
            if (!v) {
                if (v.error().kind != "timeout") co_return "unexpected " + v.error().message;
                ++timeouts;
                continue;
            }
            // One running number catches both faults: if 7 were lost in a timed-out receive, the
            // next value would give "got 8 for 7", and a repeated 7 would give "got 7 for 8".
            if (*v != expected) co_return "got " + std::to_string(*v) + " for " + std::to_string(expected);
            ++expected;
        }
        co_return "ok";
    }(channel));
    producer.join();
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(channel.size(), 0u);
}

TEST(Channel, SendDeadlineDropsTheValueWholeAndCancelledSenderLeavesTheRestIntact) {
    auto runtime = make_runtime();
    Channel<std::string> channel(1);
    auto outcome = block_on(*runtime, [](Channel<std::string>& c) -> awaitable<std::string> {
        if (!co_await c.send("first")) co_return "first send failed";
        // The only slot holds "first", so neither of the next two sends finds room. This one gives
        // up through its own deadline; the one after is cancelled from outside by with_timeout.
        // Both answer "timeout".
        auto late = co_await c.send_until("late", std::chrono::steady_clock::now() + 1ms);
        if (late || late.error().kind != "timeout") co_return "send past the deadline did not time out";
        auto cancelled = co_await platform::async::with_timeout(c.send("cancelled"), 1ms);
        if (cancelled || cancelled.error().kind != "timeout") co_return "cancelled send went through";
        // Taking "first" frees the slot, which is the moment a sender still queued after its
        // time-out would push its value in.
        auto v = co_await c.receive();
        if (!v || *v != "first") co_return "lost the buffered value";
        // Room again: neither dropped value sneaked into it.
        if (c.size() != 0) co_return "a dropped value was buffered";
        co_return "ok";
    }(channel));
    EXPECT_EQ(outcome, "ok");
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    auto runtime = make_runtime(4, 1);
    constexpr int producers = 4;
    constexpr int per_producer = 1000;
    constexpr int consumers = 3;
    Channel<int> channel(8);
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::atomic<int> producers_left{producers};
    std::atomic<int> consumers_left{consumers};
    for (int p = 0; p < producers; ++p) {
        runtime->spawn([](Channel<int>& c, int p, std::atomic<int>& left) -> awaitable<void> {
            for (int i = 0; i < per_producer; ++i) {
                // Gives each value once across all producers: producer 2 at i = 5 sends 2005, and
                // the whole run is 0 to 3999.
                if (!co_await c.send(p * per_producer + i)) co_return;
            }
            // Only the decrement that reaches 0 closes, so exactly one producer does it and no
            // other still has a value to send. An earlier close would make the others' sends fail.
            if (--left == 0) c.close();
        }(channel, p, producers_left));
    }
    for (int k = 0; k < consumers; ++k) {
        runtime->spawn([](Channel<int>& c, std::atomic<long>& sum, std::atomic<int>& received,
                          std::atomic<int>& left) -> awaitable<void> {
            for (;;) {
                auto v = co_await c.receive();
                if (!v) break;
                sum += *v;
                ++received;
            }
            // Counted down after this consumer's last addition, so consumers_left at 0 means sum
            // and received are final.
            --left;
        }(channel, sum, received, consumers_left));
    }
    test_support::spin_until([&] { return consumers_left == 0; });
    constexpr long total = producers * per_producer;
    EXPECT_EQ(received, total);
    // For 4000 values the sum is 4000 * 3999 / 2 = 7,998,000. It adds to what the count proves:
    // losing 5 and delivering 6 twice would still count 4000 but shift the sum by one.
    EXPECT_EQ(sum, total * (total - 1) / 2);
}

}  // namespace
