// The run time's threads: workers that run the io_context, blocking threads
// that join the blocking pool as jobs need them, and the markers that tell a
// thread which one it is.
#include <platform/async/runtime.hpp>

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

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t worker_threads_for(const RuntimeOptions& options) {
    return options.worker_threads != 0 ? options.worker_threads : std::max<std::size_t>(2, hardware_threads());
}

std::size_t blocking_threads_for(const RuntimeOptions& options) {
    return options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * hardware_threads());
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
      m_blocking(0),
      m_worker_count(worker_threads_for(options)),
      m_blocking_count(blocking_threads_for(options)),
      m_blocking_name(options.blocking_name) {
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
    // A thread that is free, or soon will be, takes the job.
    if (jobs <= m_blocking_started.load()) return;
    std::lock_guard lock(m_blocking_mutex);
    const std::size_t started = m_blocking_threads.size();
    if (m_stopping.load() || started >= m_blocking_count || jobs <= started) return;
    auto thread = spawn_thread({.name = m_blocking_name + "-" + std::to_string(started + 1)}, [this] {
        t_blocking_of = this;
        m_blocking.attach();
    });
    if (!thread) {
        // With a thread already running the job only waits its turn; with
        // none it would never run.
        if (started == 0) platform::fatal("failed to spawn thread");
        platform::log::line({"Could not start another blocking thread: ", thread.error().message});
        return;
    }
    m_blocking_threads.push_back(std::move(*thread));
    m_blocking_started.store(m_blocking_threads.size());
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
    m_blocking.stop();
    // No blocking thread starts once m_stopping is set, so after this the
    // list is complete.
    std::vector<NamedThread<void>> blocking_threads;
    {
        std::lock_guard blocking_lock(m_blocking_mutex);
        blocking_threads = std::move(m_blocking_threads);
        m_blocking_threads.clear();
    }
    for (auto& thread : m_workers) (void)thread.join();
    for (auto& thread : blocking_threads) (void)thread.join();
    m_workers.clear();
    // Dropped jobs post their endings to the io_context, so the pool goes
    // first, as it would on destruction.
    m_blocking.destroy_queued();
    m_io.destroy_queued();
}

}  // namespace platform::async
