// Completions that need no hop through the executor's queue: a wait that can
// be answered as it starts, and a waker that lets waiters on a context its
// thread runs resume before it returns. Neither grows the stack without
// bound, and neither runs a coroutine on a thread that is not its own.
#include <platform/async/notify.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/watch.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
using platform::async::AsyncSemaphore;
using platform::async::Notify;
using platform::async::Watch;

// Counts the handlers the queue ran: a hop through the queue shows there.
struct Hops {
    int ran = 0;
    void queue_marker(asio::io_context& io) {
        asio::post(io, [this] { ++ran; });
    }
};

TEST(InlineCompletion, AWaitReadyAsItStartsResumesWithoutAHop) {
    asio::io_context io;
    Notify notify;
    AsyncSemaphore permits(1);
    Watch<int> watch(0);
    watch.set(1);
    Hops hops;
    bool done = false;
    int queued_before_done = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            hops.queue_marker(io);
            const auto ticket = notify.ticket();
            notify.notify_all();
            co_await notify.wait(ticket);
            auto permit = co_await permits.acquire();
            EXPECT_TRUE(permit);
            auto seen = co_await watch.changed(0);
            EXPECT_EQ(seen.value, 1);
            // The marker queued first has not run: nothing above hopped.
            queued_before_done = hops.ran;
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(queued_before_done, 0);
}

TEST(InlineCompletion, ALongRunOfReadyWaitsKeepsTheStackBounded) {
    // Each inline resume nests inside the wait that started it; past a few
    // levels the next one is posted, so a million in a row neither
    // overflows the stack nor starves the queue for good.
    asio::io_context io;
    Notify notify;
    Hops hops;
    constexpr int rounds = 1'000'000;
    int completed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            hops.queue_marker(io);
            const auto stale = notify.ticket();
            notify.notify_all();
            for (int i = 0; i < rounds; ++i) {
                co_await notify.wait(stale);
                ++completed;
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(completed, rounds);
    EXPECT_EQ(hops.ran, 1);
}

TEST(InlineCompletion, AnInlineWakerResumesLocalWaitersBeforeItReturnsAndPostsTheOthers) {
    asio::io_context io;
    asio::io_context other;
    Notify notify;
    std::atomic<int> local_woken = 0;
    std::atomic<int> remote_woken = 0;
    std::atomic<bool> remote_on_its_thread = false;
    std::thread::id other_thread;

    // A waiter on another context, run by another thread.
    auto other_work = asio::make_work_guard(other);
    std::thread runner([&] {
        other_thread = std::this_thread::get_id();
        other.run();
    });
    std::atomic<bool> remote_waiting = false;
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
            const auto ticket = notify.ticket();
            remote_waiting = true;
            co_await notify.wait(ticket);
            remote_on_its_thread = std::this_thread::get_id() == other_thread;
            ++remote_woken;
        },
        asio::detached);
    while (!remote_waiting) std::this_thread::yield();

    int woken_when_inline_returned = -1;
    int woken_when_plain_returned = -1;
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await notify.wait();
            ++local_woken;
            co_await notify.wait();
            ++local_woken;
        },
        asio::detached);
    asio::post(io, [&] {
        notify.notify_all_inline();
        woken_when_inline_returned = local_woken;
        notify.notify_all();
        woken_when_plain_returned = local_woken;
    });
    io.run();
    other_work.reset();
    runner.join();
    EXPECT_EQ(woken_when_inline_returned, 1) << "the local waiter resumed inside the call";
    EXPECT_EQ(woken_when_plain_returned, 1) << "notify_all() posts";
    EXPECT_EQ(local_woken, 2);
    EXPECT_EQ(remote_woken, 1);
    EXPECT_TRUE(remote_on_its_thread);
}

}  // namespace
