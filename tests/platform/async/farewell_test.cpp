// Goodbyes before a run time stops: each registered step runs once while the
// workers still turn, a step that never finishes holds the stop for the
// bound only, and a registration that is gone is not called.
#include "support/block_on.hpp"

#include <platform/async/farewell.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using platform::async::Farewells;
using test_support::make_runtime;

TEST(Farewells, StepsRunOnTheWorkersBeforeTheStopAndASilentOneHoldsItForTheBoundOnly) {
    auto runtime = make_runtime(2, 1);
    auto farewells = Farewells::of(runtime->get_executor());
    std::atomic<int> finished = 0;
    std::atomic<bool> on_worker = false;
    auto io = runtime->get_executor();
    auto answering = farewells->add([&, io](std::function<void()> done) {
        boost::asio::post(io, [&, done = std::move(done)] {
            on_worker = runtime->is_worker_thread();
            ++finished;
            done();
        });
    });
    auto silent = farewells->add([](std::function<void()>) {});
    std::atomic<int> dropped_called = 0;
    {
        auto dropped = farewells->add([&](std::function<void()> done) {
            ++dropped_called;
            done();
        });
    }
    EXPECT_EQ(farewells->registered(), 2u);
    const auto start = std::chrono::steady_clock::now();
    runtime->shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(on_worker);
    EXPECT_EQ(dropped_called, 0);
    EXPECT_GE(took, 900ms) << "the silent step is waited for";
    EXPECT_LT(took, 10s);
}

TEST(Farewells, AllDoneEndsTheWaitAtOnce) {
    auto runtime = make_runtime(2, 1);
    auto farewells = Farewells::of(runtime->get_executor());
    auto io = runtime->get_executor();
    auto quick = farewells->add([io](std::function<void()> done) { boost::asio::post(io, std::move(done)); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(farewells->say_all(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    runtime->shutdown();
}

}  // namespace
