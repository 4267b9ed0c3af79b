// The blocking pool's threads start as jobs need them: none with the run
// time, one more whenever a job would wait for a free one, never past the
// limit; jobs still run, a thread idle for a while ends, one that ended
// leaves no job behind, and shutdown still joins every thread it started.
#include "support/block_on.hpp"

#include <platform/async/runtime.hpp>
#include <platform/thread.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::async::Runtime;
using test_support::block_on;

// This process's threads whose OS name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with(prefix)) ++count;
    }
    return count;
}

std::unique_ptr<Runtime> lazy_runtime(std::size_t blocking, std::chrono::milliseconds idle = 60s) {
    auto runtime = Runtime::start(
        {.worker_threads = 2, .blocking_threads = blocking, .blocking_idle = idle, .blocking_name = "lazy-pool"});
    EXPECT_TRUE(runtime) << runtime.error().message;
    return std::move(*runtime);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A gate that blocking jobs wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool wait_for_waiting(int wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return waiting >= wanted; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// `count` blocking jobs, each held at the gate until it opens; each future
// is ready once its job has ended.
std::vector<std::future<void>> jobs_held_at(Runtime& rt, Gate& gate, int count) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        rt.spawn([](Runtime& rt, Gate& gate, std::shared_ptr<std::promise<void>> out) -> awaitable<void> {
            co_await rt.spawn_blocking([&gate] { gate.pass(); });
            out->set_value();
        }(rt, gate, promise));
    }
    return done;
}

TEST(BlockingStart, NoBlockingThreadRunsBeforeTheFirstJob) {
    auto runtime = lazy_runtime(4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runtime->running_blocking_threads(), 0u);
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
    EXPECT_EQ(runtime->blocking_count(), 4u);

    // Jobs one after another share the one thread the first started.
    for (int i = 0; i < 5; ++i) {
        const int answer = block_on(*runtime, [](Runtime& rt, int i) -> awaitable<int> {
            co_return co_await rt.spawn_blocking([&rt, i] { return rt.is_blocking_thread() ? i : -1; });
        }(*runtime, i));
        EXPECT_EQ(answer, i);
    }
    EXPECT_EQ(runtime->running_blocking_threads(), 1u);
    EXPECT_EQ(threads_named("lazy-pool"), 1u);

    runtime->shutdown();
    // A joined thread's entry under /proc may outlast the join by a moment.
    for (int i = 0; i < 100 && threads_named("lazy-pool") != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_named("lazy-pool"), 0u) << "shutdown joins the thread it started";
}

TEST(BlockingStart, BusyThreadsBringMoreUpToTheLimitAndQueuedJobsStillRun) {
    auto runtime = lazy_runtime(3);
    Gate gate;
    std::atomic<int> finished{0};
    std::vector<std::future<void>> done;
    Runtime& rt = *runtime;
    const auto job = [&] {
        gate.pass();
        ++finished;
    };
    std::vector<std::shared_ptr<std::promise<void>>> promises;
    for (int i = 0; i < 5; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        rt.spawn([](Runtime& rt, decltype(job) job, std::shared_ptr<std::promise<void>> out) -> awaitable<void> {
            co_await rt.spawn_blocking(job);
            out->set_value();
        }(rt, job, promise));
    }
    // Three run at once, held at the gate; the other two wait their turn.
    ASSERT_TRUE(gate.wait_for_waiting(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runtime->running_blocking_threads(), 3u);
    EXPECT_EQ(threads_named("lazy-pool"), 3u);
    EXPECT_EQ(finished.load(), 0);

    gate.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(runtime->running_blocking_threads(), 3u);

    runtime->shutdown();
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
}

// What the pool's threads have run, by name.
struct Ran {
    std::mutex mutex;
    std::vector<std::string> names;
};

// Idle threads end, and the pool starts again as it did at first, from the
// first name, for the next job.
TEST(BlockingStart, ThreadsIdleForAWhileEndAndTheNextJobStartsOneAgain) {
    auto runtime = lazy_runtime(3, 200ms);
    Runtime& rt = *runtime;
    Gate gate;
    std::vector<std::future<void>> done = jobs_held_at(rt, gate, 3);
    ASSERT_TRUE(gate.wait_for_waiting(3));
    // Threads busy for longer than the idle time do not end.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(threads_named("lazy-pool"), 3u);
    gate.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);

    ASSERT_TRUE(eventually([&] { return rt.running_blocking_threads() == 0; }, 30s))
        << rt.running_blocking_threads() << " blocking threads still run";
    ASSERT_TRUE(eventually([&] { return threads_named("lazy-pool") == 0; }, 30s))
        << threads_named("lazy-pool") << " blocking threads still listed";

    const std::string name = block_on(rt, [](Runtime& rt) -> awaitable<std::string> {
        co_return co_await rt.spawn_blocking([] { return platform::current_thread_name(); });
    }(rt));
    EXPECT_EQ(name, "lazy-pool-1");
    EXPECT_EQ(rt.running_blocking_threads(), 1u);
    runtime->shutdown();
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
}

// One job after another keeps one thread busy, not all of them in turn: the
// others end once idle.
TEST(BlockingStart, ATrickleOfJobsKeepsOneThreadAndTheOthersEnd) {
    auto runtime = lazy_runtime(3, 400ms);
    Runtime& rt = *runtime;
    Gate gate;
    std::vector<std::future<void>> done = jobs_held_at(rt, gate, 3);
    ASSERT_TRUE(gate.wait_for_waiting(3));
    gate.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(rt.running_blocking_threads(), 3u);

    // A job every 50 ms for well over the idle time.
    std::set<std::string> late;
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (auto start = std::chrono::steady_clock::now(); start < until; start = std::chrono::steady_clock::now()) {
        const std::string name = block_on(rt, [](Runtime& rt) -> awaitable<std::string> {
            co_return co_await rt.spawn_blocking([] { return platform::current_thread_name(); });
        }(rt));
        if (until - start < 1s) late.insert(name);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(late.size(), 1u) << "the last second's jobs ran on several threads";
    EXPECT_EQ(rt.running_blocking_threads(), 1u);
    EXPECT_TRUE(eventually([&] { return threads_named("lazy-pool") == 1; }, 30s)) << threads_named("lazy-pool");
}

// Jobs that arrive just as threads give up waiting for one, from several
// tasks at once, all run: none is left in the queue with no thread to take
// it.
TEST(BlockingStart, JobsArrivingAsIdleThreadsEndAllRun) {
    auto runtime = lazy_runtime(3, 1ms);
    Runtime& rt = *runtime;
    constexpr int k_tasks = 6;
    constexpr int k_rounds = 300;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < k_tasks; ++t) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        rt.spawn([](Runtime& rt, int t, std::atomic<int>& ran, std::shared_ptr<std::promise<void>> out)
                     -> awaitable<void> {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < k_rounds; ++i) {
                co_await rt.spawn_blocking([&ran] { ++ran; });
                // Now and then a pause about as long as the idle time, so
                // that threads end while others still submit.
                if ((i + t) % 3 == 0) {
                    pause.expires_after(std::chrono::microseconds(800 + 100 * t));
                    co_await pause.async_wait(boost::asio::use_awaitable);
                }
            }
            out->set_value();
        }(rt, t, ran, promise));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a blocking job never ran";
    EXPECT_EQ(ran.load(), k_tasks * k_rounds);
    runtime->shutdown();
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
}

}  // namespace
