// The run time: named worker and blocking threads, which thread runs what,
// blocking work and its failures, and shutdown with work still pending.
#include "support/block_on.hpp"

#include <platform/async/notify.hpp>
#include <platform/async/race.hpp>
#include <platform/async/runtime.hpp>
#include <platform/thread.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::async::Runtime;
using test_support::block_on;
using test_support::make_runtime;

// The defaults do not follow the processors the machine reports: two
// workers, one where the process may use only one processor, and a fixed
// limit of blocking threads.
TEST(Runtime, DefaultsAreFewThreadsBoundedByTheUsableProcessors) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    const auto usable = static_cast<std::size_t>(CPU_COUNT(&all));

    struct Case {
        const char* mask;
        const cpu_set_t* cpus;
        std::size_t workers;
    };
    for (const Case& c : {Case{"all", &all, std::min<std::size_t>(2, usable)}, Case{"one", &one, 1}}) {
        std::size_t workers = 0;
        std::size_t blocking = 0;
        // On a thread of its own, so that the narrower mask stays there.
        std::thread([&] {
            ASSERT_EQ(::sched_setaffinity(0, sizeof *c.cpus, c.cpus), 0);
            auto runtime = Runtime::start();
            ASSERT_TRUE(runtime.has_value());
            workers = (*runtime)->worker_count();
            blocking = (*runtime)->blocking_count();
        }).join();
        EXPECT_EQ(workers, c.workers) << c.mask;
        EXPECT_EQ(blocking, platform::async::k_default_blocking_threads) << c.mask;
    }
}

TEST(Runtime, TasksRunOnNamedWorkersAndBlockingJobsOnTheBlockingPool) {
    auto runtime = make_runtime(3, 2);
    EXPECT_FALSE(runtime->is_worker_thread());
    EXPECT_FALSE(platform::async::on_runtime_worker());

    struct Seen {
        std::string task_thread;
        bool task_on_worker = false;
        std::string job_thread;
        bool job_on_worker = true;
        bool job_on_blocking = false;
        bool resumed_on_worker = false;
    };
    Runtime& rt = *runtime;
    auto seen = block_on(rt, [](Runtime& rt) -> awaitable<Seen> {
        Seen s;
        s.task_thread = platform::current_thread_name();
        s.task_on_worker = rt.is_worker_thread() && platform::async::on_runtime_worker();
        auto [name, on_worker, on_blocking] = co_await rt.spawn_blocking([&rt] {
            return std::tuple(platform::current_thread_name(), platform::async::on_runtime_worker(),
                              rt.is_blocking_thread());
        });
        s.job_thread = name;
        s.job_on_worker = on_worker;
        s.job_on_blocking = on_blocking;
        s.resumed_on_worker = rt.is_worker_thread();
        co_return s;
    }(rt));
    EXPECT_TRUE(seen.task_on_worker);
    EXPECT_TRUE(seen.task_thread.starts_with("zentrova-runtime-")) << seen.task_thread;
    EXPECT_TRUE(seen.job_thread.starts_with("zentrova-blocking-")) << seen.job_thread;
    EXPECT_FALSE(seen.job_on_worker);
    EXPECT_TRUE(seen.job_on_blocking);
    EXPECT_TRUE(seen.resumed_on_worker);
}

TEST(Runtime, EveryWorkerCarriesItsOwnName) {
    auto runtime = make_runtime(3, 1);
    std::latch all_busy(3);
    std::mutex mutex;
    std::set<std::string> names;
    // Three tasks that each hold a worker until all three are running.
    for (int i = 0; i < 3; ++i) {
        runtime->spawn([](std::latch& busy, std::mutex& m, std::set<std::string>& out) -> awaitable<void> {
            {
                std::lock_guard lock(m);
                out.insert(platform::current_thread_name());
            }
            busy.arrive_and_wait();
            co_return;
        }(all_busy, mutex, names));
    }
    all_busy.wait();
    runtime->shutdown();
    EXPECT_EQ(names, (std::set<std::string>{"zentrova-runtime-1", "zentrova-runtime-2", "zentrova-runtime-3"}));
}

TEST(Runtime, BlockingJobExceptionReachesTheAwaitingTask) {
    auto runtime = make_runtime();
    Runtime& rt = *runtime;
    auto message = block_on(rt, [](Runtime& rt) -> awaitable<std::string> {
        try {
            co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("store locked"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }(rt));
    EXPECT_EQ(message, "store locked");
}

TEST(Runtime, CancelledBlockingWaitEndsAtOnceWhileTheJobRunsOn) {
    auto runtime = make_runtime();
    Runtime& rt = *runtime;
    std::latch job_started(1);
    std::latch release_job(1);
    std::atomic<bool> job_finished{false};
    auto outcome = block_on(rt, [](Runtime& rt, std::latch& started, std::latch& release,
                                   std::atomic<bool>& finished) -> awaitable<platform::Result<int>> {
        co_return co_await platform::async::with_timeout(rt.spawn_blocking([&] {
            started.count_down();
            release.wait();
            finished = true;
            return 7;
        }),
                                                         5ms);
    }(rt, job_started, release_job, job_finished));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, "timeout");
    EXPECT_FALSE(job_finished);
    // On a loaded machine the timeout can fire before a blocking thread has
    // picked the job up; shutdown only promises to join jobs that are running.
    job_started.wait();
    release_job.count_down();
    runtime->shutdown();  // joins the blocking thread, so the job has ended
    EXPECT_TRUE(job_finished);
}

TEST(Runtime, ShutdownWithTasksStillWaitingDestroysThemAndJoins) {
    struct FrameGuard {
        std::atomic<int>* destroyed;
        ~FrameGuard() { ++*destroyed; }
    };
    std::atomic<int> destroyed{0};
    std::atomic<int> started{0};
    std::atomic<int> resumed{0};
    {
        auto runtime = make_runtime(2, 1);
        auto never = std::make_shared<platform::async::Notify>();
        for (int i = 0; i < 8; ++i) {
            runtime->spawn([](std::shared_ptr<platform::async::Notify> n, std::atomic<int>& destroyed,
                              std::atomic<int>& started, std::atomic<int>& resumed) -> awaitable<void> {
                FrameGuard guard{&destroyed};
                ++started;
                co_await n->wait();
                ++resumed;
            }(never, destroyed, started, resumed));
        }
        test_support::spin_until([&] { return started >= 8; });
        runtime->shutdown();
        // Destroyed by the shutdown itself, not resumed: what a task holds
        // may own the run time, and must not wait for its destruction.
        EXPECT_EQ(destroyed, 8);
        EXPECT_EQ(resumed, 0);
        runtime->shutdown();
    }
    EXPECT_EQ(destroyed, 8);
}

// A task that holds the run time's owner lets it go at shutdown.
TEST(Runtime, ShutdownReleasesWhatSuspendedTasksHold) {
    struct Owner {
        std::unique_ptr<Runtime> runtime;
    };
    auto owner = std::make_shared<Owner>();
    owner->runtime = make_runtime(2, 1);
    std::atomic<bool> started{false};
    auto never = std::make_shared<platform::async::Notify>();
    owner->runtime->spawn([](std::shared_ptr<Owner> held, std::shared_ptr<platform::async::Notify> n,
                             std::atomic<bool>& started) -> awaitable<void> {
        started = true;
        co_await n->wait();
        (void)held;
    }(owner, never, started));
    test_support::spin_until([&] { return started.load(); });
    std::weak_ptr<Owner> watch = owner;
    owner->runtime->shutdown();
    // One spawned afterwards never starts and is let go at once.
    started = false;
    owner->runtime->spawn([](std::shared_ptr<Owner> held, std::atomic<bool>& started) -> awaitable<void> {
        started = true;
        (void)held;
        co_return;
    }(owner, started));
    owner.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(started.load());
}

TEST(Runtime, EscapedTaskExceptionDoesNotStopTheWorkers) {
    auto runtime = make_runtime(2, 1);
    runtime->spawn([]() -> awaitable<void> {
        throw std::runtime_error("task bug");
        co_return;
    }());
    EXPECT_EQ(block_on(*runtime, []() -> awaitable<int> { co_return 5; }()), 5);
}

}  // namespace
