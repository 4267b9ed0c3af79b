// The blocking pool's threads start as jobs need them: none with the run
// time, one more whenever a job would wait for a free one, never past the
// limit; jobs still run, and shutdown still joins every thread it started.
#include "support/block_on.hpp"

#include <platform/async/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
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

std::unique_ptr<Runtime> lazy_runtime(std::size_t blocking) {
    auto runtime = Runtime::start({.worker_threads = 2, .blocking_threads = blocking, .blocking_name = "lazy-pool"});
    EXPECT_TRUE(runtime) << runtime.error().message;
    return std::move(*runtime);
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

TEST(BlockingStart, NoBlockingThreadRunsBeforeTheFirstJob) {
    auto runtime = lazy_runtime(4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runtime->started_blocking_threads(), 0u);
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
    EXPECT_EQ(runtime->blocking_count(), 4u);

    // Jobs one after another share the one thread the first started.
    for (int i = 0; i < 5; ++i) {
        const int answer = block_on(*runtime, [](Runtime& rt, int i) -> awaitable<int> {
            co_return co_await rt.spawn_blocking([&rt, i] { return rt.is_blocking_thread() ? i : -1; });
        }(*runtime, i));
        EXPECT_EQ(answer, i);
    }
    EXPECT_EQ(runtime->started_blocking_threads(), 1u);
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
    EXPECT_EQ(runtime->started_blocking_threads(), 3u);
    EXPECT_EQ(threads_named("lazy-pool"), 3u);
    EXPECT_EQ(finished.load(), 0);

    gate.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(runtime->started_blocking_threads(), 3u);

    runtime->shutdown();
    EXPECT_EQ(threads_named("lazy-pool"), 0u);
}

}  // namespace
