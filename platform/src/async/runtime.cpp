// The run time's threads: workers that run the io_context, blocking threads
// that start as jobs need them and end once idle, and the markers that tell a
// thread which one it is.
#include <platform/async/runtime.hpp>

#include <sched.h>

#include <platform/async/farewell.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <platform/fatal.hpp>
#include <platform/log.hpp>

namespace platform::async {
namespace {

thread_local const Runtime* t_worker_of = nullptr;
thread_local const Runtime* t_blocking_of = nullptr;

// The processors this thread may run on. The count the machine reports says
// nothing of a narrower affinity mask (taskset, a container's cpuset); a
// mask that cannot be read (more processors than cpu_set_t holds) bounds
// nothing.
std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return k_default_worker_threads;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

std::size_t worker_threads_for(const RuntimeOptions& options) {
    if (options.worker_threads != 0) return options.worker_threads;
    return std::min(k_default_worker_threads, usable_processors());
}

std::size_t blocking_threads_for(const RuntimeOptions& options) {
    return options.blocking_threads != 0 ? options.blocking_threads : k_default_blocking_threads;
}

}  // namespace

bool on_runtime_worker() noexcept { return t_worker_of != nullptr; }

void assert_may_block(const char* what) noexcept {
#ifndef NDEBUG
    if (on_runtime_worker()) {
        platform::fatal(what);
    }
#else
    (void)what;
#endif
}

namespace detail {

void report_task_failure(const std::exception_ptr& error) noexcept {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // A cancelled task is no failure worth a line.
        if (e.code() == boost::asio::error::operation_aborted) return;
        platform::log::line({"async task failed: ", e.what()});
    } catch (const std::exception& e) {
        platform::log::line({"async task failed: ", e.what()});
    } catch (...) {
        platform::log::line("async task failed: unknown exception");
    }
}

}  // namespace detail

Runtime::Runtime(const RuntimeOptions& options)
    : m_io(static_cast<int>(worker_threads_for(options))),
      m_worker_count(worker_threads_for(options)),
      m_blocking_count(blocking_threads_for(options)),
      m_blocking_idle(options.blocking_idle),
      m_blocking_name(options.blocking_name),
      m_blocking_slots(m_blocking_count) {
    // A context shuts its services down newest first. Creating the timer
    // and strand services before the wait registry makes the registry go
    // first: the coroutines it drops still have live strands to unwind on.
    {
        boost::asio::steady_timer warm_up(m_io);
        (void)boost::asio::make_strand(m_io);
    }
    (void)detail::WaitRegistry::of(m_io.get_executor());
    m_work.emplace(m_io.get_executor());
}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options) {
    std::unique_ptr<Runtime> runtime(new Runtime(options));
    if (auto started = runtime->start_threads(options); !started) {
        runtime->shutdown();
        return std::unexpected(std::move(started.error()));
    }
    return runtime;
}

Result<void> Runtime::start_threads(const RuntimeOptions& options) {
    for (std::size_t i = 1; i <= m_worker_count; ++i) {
        auto thread = spawn_thread({.name = options.worker_name + "-" + std::to_string(i)}, [this] {
            t_worker_of = this;
            for (;;) {
                try {
                    m_io.run();
                    return;
                } catch (...) {
                    // A plain handler threw; the worker carries on.
                    detail::report_task_failure(std::current_exception());
                }
            }
        });
        if (!thread) return std::unexpected(std::move(thread.error()));
        m_workers.push_back(std::move(*thread));
    }
    return {};
}

detail::BlockingJobCount::BlockingJobCount(Runtime& runtime) : m_runtime(&runtime) { runtime.blocking_job_added(); }

detail::BlockingJobCount::~BlockingJobCount() {
    if (m_runtime) m_runtime->blocking_job_ended();
}

void Runtime::blocking_job_added() {
    const std::size_t jobs = m_blocking_jobs.fetch_add(1) + 1;
    // A thread that is free, or soon will be, takes the job. A thread that
    // is about to end lowers the running count before it reads the job
    // count, so one of the two sees the other: either it stays, or this
    // goes on under the lock and starts a thread.
    if (jobs <= m_blocking_running.load()) return;
    std::lock_guard lock(m_blocking_mutex);
    const std::size_t running = m_blocking_running.load();
    if (m_blocking_stopped || running >= m_blocking_count || m_blocking_jobs.load() <= running) return;
    const auto slot = free_blocking_slot();
    if (!slot) return;
    auto thread = spawn_thread({.name = m_blocking_name + "-" + std::to_string(*slot + 1)},
                               [this, slot = *slot] { run_blocking_thread(slot); });
    if (!thread) {
        // With a thread already running the job only waits its turn; with
        // none it would never run.
        if (running == 0) platform::fatal("failed to spawn thread");
        platform::log::line({"Could not start another blocking thread: ", thread.error().message});
        return;
    }
    m_blocking_slots[*slot] = BlockingSlot{.thread = std::move(*thread), .ended = false};
    m_blocking_running.store(running + 1);
}

std::optional<std::size_t> Runtime::free_blocking_slot() {
    for (std::size_t i = 0; i < m_blocking_slots.size(); ++i) {
        auto& slot = m_blocking_slots[i];
        if (!slot.thread) return i;
        if (slot.ended) {
            // It has only to return, which needs no lock.
            (void)slot.thread->join();
            slot.thread.reset();
            return i;
        }
    }
    return std::nullopt;
}

void Runtime::submit_blocking(BlockingTask job) {
    {
        std::lock_guard lock(m_blocking_mutex);
        if (!m_blocking_stopped) {
            m_blocking_queue.push_back(std::move(job));
            if (!m_blocking_idle_threads.empty()) {
                IdleBlockingThread* idle = m_blocking_idle_threads.back();
                m_blocking_idle_threads.pop_back();
                idle->woken = true;
                idle->wake.notify_one();
            }
            return;
        }
    }
    // Dropped outside the lock: its ending posts to the io_context.
    job = nullptr;
}

void Runtime::run_blocking_thread(std::size_t slot) {
    t_blocking_of = this;
    std::unique_lock lock(m_blocking_mutex);
    for (;;) {
        if (m_blocking_stopped) break;
        if (!m_blocking_queue.empty()) {
            BlockingTask job = std::move(m_blocking_queue.front());
            m_blocking_queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                detail::report_task_failure(std::current_exception());
            }
            job = nullptr;
            lock.lock();
            continue;
        }
        IdleBlockingThread idle;
        m_blocking_idle_threads.push_back(&idle);
        idle.wake.wait_for(lock, m_blocking_idle, [&] { return idle.woken || m_blocking_stopped; });
        if (!idle.woken) std::erase(m_blocking_idle_threads, &idle);
        if (idle.woken || m_blocking_stopped) continue;
        // Idle the whole while. A job counted but not yet queued may still
        // be counting on this thread (see blocking_job_added).
        const std::size_t others = m_blocking_running.fetch_sub(1) - 1;
        if (m_blocking_jobs.load() > others) {
            m_blocking_running.fetch_add(1);
            continue;
        }
        m_blocking_slots[slot].ended = true;
        return;
    }
    // Stopped: shutdown joins every slot's thread.
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
    if (m_stopping.load()) return;
    boost::asio::co_spawn(boost::asio::make_strand(m_io), std::move(task),
                          [](std::exception_ptr error) { detail::report_task_failure(error); });
}

bool Runtime::is_worker_thread() const noexcept { return t_worker_of == this; }

bool Runtime::is_blocking_thread() const noexcept { return t_blocking_of == this; }

void Runtime::shutdown() {
    std::lock_guard lock(m_shutdown_mutex);
    if (m_shut_down) return;
    if (is_worker_thread() || is_blocking_thread()) {
        platform::fatal("a runtime cannot be shut down from one of its own threads");
    }
    m_shut_down = true;
    m_stopping.store(true);
    // Peers are told goodbye (a WebSocket's close frame) while the workers
    // still run; a peer that does not answer holds the quit up for a second
    // at most.
    (void)Farewells::of(m_io.get_executor())->say_all(std::chrono::seconds(1));
    m_work.reset();
    m_io.stop();
    // No blocking thread starts once the pool has stopped, so the slots
    // taken here are all there are.
    std::vector<BlockingSlot> blocking_slots;
    {
        std::lock_guard blocking_lock(m_blocking_mutex);
        m_blocking_stopped = true;
        blocking_slots = std::move(m_blocking_slots);
        m_blocking_slots.clear();
        // With the lock held: a waiter lives on its thread's stack, which
        // it cannot leave before it has the lock again.
        for (IdleBlockingThread* idle : m_blocking_idle_threads) idle->wake.notify_one();
    }
    for (auto& thread : m_workers) (void)thread.join();
    for (auto& slot : blocking_slots) {
        if (slot.thread) (void)slot.thread->join();
    }
    m_workers.clear();
    // Dropped jobs post their endings to the io_context, so the pool's queue
    // goes first, as it would on destruction.
    std::deque<BlockingTask> queued;
    {
        std::lock_guard blocking_lock(m_blocking_mutex);
        queued.swap(m_blocking_queue);
    }
    queued.clear();
    m_io.destroy_queued();
}

}  // namespace platform::async
