// An io_context stopped and destroyed while coroutines wait on every kind of
// primitive: the coroutines are destroyed with it (nothing leaks, nothing
// resumes later), and the primitives stay safe to use and destroy afterwards.
#include "support/block_on.hpp"

#include <platform/async/channel.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/watch.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace pa = platform::async;

struct Primitives {
    pa::Notify notify;
    pa::Watch<int> watch{0};
    pa::AsyncSemaphore semaphore{0};
    pa::Channel<std::string> empty{1};
    pa::Channel<std::string> full{1};
    pa::OneShot<std::string>::Receiver receiver;
    pa::OneShot<std::string>::Sender sender;

    Primitives() {
        auto [tx, rx] = pa::OneShot<std::string>::make();
        sender = std::move(tx);
        receiver = std::move(rx);
        (void)full.try_send("occupant");
    }
};

struct Counters {
    std::atomic<int> suspended{0};
    std::atomic<int> resumed{0};
    std::atomic<int> destroyed{0};
};

struct FrameGuard {
    Counters* counters;
    ~FrameGuard() { ++counters->destroyed; }
};

// Each waiter holds the primitives alive from its own frame, so a leaked
// frame would also leak them: LSan reports it at exit.
awaitable<void> wait_on(std::shared_ptr<Primitives> p, int which, Counters& counters) {
    FrameGuard guard{&counters};
    ++counters.suspended;
    switch (which) {
        case 0: co_await p->notify.wait(); break;
        case 1: (void)co_await p->watch.changed(0); break;
        case 2: (void)co_await p->semaphore.acquire_for(10min); break;
        case 3: (void)co_await p->empty.receive(); break;
        case 4: (void)co_await p->full.send("waiting"); break;
        case 5: (void)co_await p->receiver.receive(); break;
        case 6: (void)co_await p->empty.receive_until(std::chrono::steady_clock::now() + 10min); break;
    }
    ++counters.resumed;
}

constexpr int kinds = 7;

TEST(Shutdown, DestroyingTheContextDestroysEveryPendingWaiter) {
    Counters counters;
    auto primitives = std::make_shared<Primitives>();
    std::weak_ptr<Primitives> weak = primitives;
    {
        boost::asio::io_context io(2);
        auto work = boost::asio::make_work_guard(io);
        for (int which = 0; which < kinds; ++which) {
            boost::asio::co_spawn(boost::asio::make_strand(io), wait_on(primitives, which, counters),
                                  boost::asio::detached);
        }
        primitives.reset();
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        test_support::spin_until([&] { return counters.suspended >= kinds; });
        io.stop();
        for (auto& t : threads) t.join();
        EXPECT_EQ(counters.destroyed, 0);
    }
    EXPECT_EQ(counters.destroyed, kinds);
    EXPECT_EQ(counters.resumed, 0);
    EXPECT_TRUE(weak.expired());
}

TEST(Shutdown, PrimitivesOutlivingTheirContextStaySafe) {
    Counters counters;
    auto primitives = std::make_shared<Primitives>();
    {
        boost::asio::io_context io(1);
        for (int which = 0; which < kinds; ++which) {
            boost::asio::co_spawn(io, wait_on(primitives, which, counters), boost::asio::detached);
        }
        // Run until every waiter has suspended; none can finish. A waiter
        // enrols in the same handler that counts it, so one more poll after
        // the count is reached leaves nothing half-registered.
        test_support::spin_until([&] {
            io.poll();
            return counters.suspended >= kinds;
        });
        io.poll();
        EXPECT_EQ(counters.suspended, kinds);
    }
    EXPECT_EQ(counters.destroyed, kinds);
    // The waiters those primitives still list are dead: completing them must
    // neither resume anything nor touch the dead context.
    primitives->notify.notify_all();
    primitives->watch.set(5);
    primitives->semaphore.release(3);
    EXPECT_TRUE(primitives->empty.try_send("after").has_value());
    EXPECT_EQ(primitives->full.try_receive(), platform::Result<std::string>("occupant"));
    EXPECT_TRUE(primitives->sender.send("after"));
    EXPECT_EQ(primitives->semaphore.available(), 3u);
    EXPECT_EQ(primitives->empty.try_receive(), platform::Result<std::string>("after"));
    EXPECT_EQ(counters.resumed, 0);
    primitives.reset();
}

}  // namespace
