// Test helpers: run a coroutine on a Runtime and wait for its answer on the
// test thread, with a generous guard so that a lost wake-up fails the test
// instead of hanging the suite.
#pragma once

#include <platform/async/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "task_future.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

// Far beyond anything a passing test needs; only a hang reaches it.
inline constexpr auto hang_guard = 60s;

inline std::unique_ptr<platform::async::Runtime> make_runtime(std::size_t workers = 4, std::size_t blocking = 2) {
    auto runtime = platform::async::Runtime::start({.worker_threads = workers, .blocking_threads = blocking});
    if (!runtime) {
        std::fprintf(stderr, "runtime did not start: %s\n", runtime.error().message.c_str());
        std::abort();
    }
    return std::move(*runtime);
}

template <class T>
void wait_or_die(std::future<T>& future) {
    if (future.wait_for(hang_guard) != std::future_status::ready) {
        std::fputs("test coroutine never finished (lost wake-up?)\n", stderr);
        std::abort();
    }
}

// Spawns the coroutine as a runtime task and answers what it answers.
template <class T>
T block_on(platform::async::Runtime& runtime, boost::asio::awaitable<T> task) {
    auto future = spawn_for_future(runtime, std::move(task));
    wait_or_die(future);
    return future.get();
}

// Spins (yielding) until `done()` holds; aborts if it never does.
template <class Pred>
void spin_until(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fputs("condition never held (lost wake-up?)\n", stderr);
            std::abort();
        }
        std::this_thread::yield();
    }
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace test_support
