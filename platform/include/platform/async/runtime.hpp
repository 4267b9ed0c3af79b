// The program's async run time: one io_context run by named worker threads,
// and a separate pool of named threads for blocking work.
//
// Every spawned task runs on a strand of its own, so a task's coroutine and
// the legs of its races never run on two workers at once (Asio's
// cancellation machinery needs that). Worker threads must never block: a
// blocked worker stalls every timer and socket behind it. Blocking work goes
// through spawn_blocking(), which runs it on the blocking pool and resumes the
// awaiting task on the run time.
#pragma once

#include <platform/async/detail/waiter.hpp>
#include <platform/async/worker.hpp>
#include <platform/error.hpp>
#include <platform/thread.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::async {

// Two workers carry everything the program does on the run time (a few
// sockets, timers and short handlers), and nothing there grows with the
// machine: more would only add threads, stacks and wake-ups.
inline constexpr std::size_t k_default_worker_threads = 2;
// Blocking jobs mostly wait (the credential store, a tunnel, files), so their
// limit does not follow the processors either.
inline constexpr std::size_t k_default_blocking_threads = 8;
inline constexpr std::chrono::milliseconds k_default_blocking_idle{std::chrono::seconds(10)};

struct RuntimeOptions {
    // 0: k_default_worker_threads, fewer when the process may use fewer
    // processors (its affinity mask), never fewer than one.
    std::size_t worker_threads = 0;
    // At most this many blocking threads; 0: k_default_blocking_threads.
    // They start as jobs need them, not with the run time, and one that has
    // had nothing to do for blocking_idle ends.
    std::size_t blocking_threads = 0;
    std::chrono::milliseconds blocking_idle = k_default_blocking_idle;
    // Threads are named "<prefix>-1", "<prefix>-2", ...
    std::string worker_name = "zentrova-runtime";
    std::string blocking_name = "zentrova-blocking";
};

namespace detail {

template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
// What a blocking job leaves: its exception or its value.
template <class T>
using BlockingOutcome = std::variant<std::exception_ptr, BlockingValue<T>>;

template <class T>
struct BlockingCall {
    using W = Waiter<std::monostate, BlockingOutcome<T>>;
    std::mutex mutex;
    std::shared_ptr<W> waiter;

    // With the mutex held.
    void finish(error_code ec, BlockingOutcome<T> outcome) {
        auto w = std::move(waiter);
        if (!w) return;
        w->registry->claim(*w, [&] { w->post(ec, std::move(outcome)); });
    }
};

// The job as the pool holds it. Dropped unrun (the pool stopped first), it
// ends the wait with operation_aborted rather than leaving it hanging.
template <class T, class F>
class BlockingJob {
public:
    BlockingJob(std::shared_ptr<BlockingCall<T>> call, F fn) : m_call(std::move(call)), m_fn(std::move(fn)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    BlockingJob(const BlockingJob&) = delete;
    BlockingJob& operator=(const BlockingJob&) = delete;
    ~BlockingJob() {
        if (!m_call) return;
        std::lock_guard lock(m_call->mutex);
        m_call->finish(aborted(), BlockingOutcome<T>());
    }

    void operator()() {
        auto call = std::move(m_call);
        BlockingOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                std::move(m_fn)();
                outcome.template emplace<1>();
            } else {
                outcome.template emplace<1>(std::move(m_fn)());
            }
        } catch (...) {
            outcome.template emplace<0>(std::current_exception());
        }
        std::lock_guard lock(call->mutex);
        call->finish({}, std::move(outcome));
    }

private:
    std::shared_ptr<BlockingCall<T>> m_call;
    F m_fn;
};

// Hands `fn` to the pool through `submit` and waits for its outcome. A
// cancelled wait ends at once; a job that already started still runs to its
// end, its result dropped.
template <class T, class Submit, class F>
auto await_blocking(Submit submit, F fn) {
    using Call = BlockingCall<T>;
    using W = typename Call::W;
    return async_wait<W>({}, [submit, fn = std::move(fn)](const std::shared_ptr<W>& waiter,
                                                          boost::asio::cancellation_slot slot) mutable {
        auto call = std::make_shared<Call>();
        {
            std::lock_guard lock(call->mutex);
            if (!enroll_waiter(call, waiter, std::nullopt, [](Call&, W&) {})) return;
            call->waiter = waiter;
            arm_cancellation(slot, call, waiter, [](Call& c, W&) { c.finish(aborted(), BlockingOutcome<T>()); });
        }
        submit(BlockingJob<T, F>(call, std::move(fn)));
    });
}

void report_task_failure(const std::exception_ptr& error) noexcept;

}  // namespace detail

namespace detail {

// A context's own shutdown, which destroys what is still queued in it, is
// protected; the run time calls it once its threads are gone.
class IoContext : public boost::asio::io_context {
public:
    using io_context::io_context;
    void destroy_queued() { shutdown(); }
};

}  // namespace detail

class Runtime;

namespace detail {

// Counts one blocking job from its submission until it has run or been
// dropped; the count is what starts blocking threads.
class BlockingJobCount {
public:
    explicit BlockingJobCount(Runtime& runtime);
    BlockingJobCount(BlockingJobCount&& other) noexcept : m_runtime(std::exchange(other.m_runtime, nullptr)) {}
    BlockingJobCount& operator=(BlockingJobCount&&) = delete;
    BlockingJobCount(const BlockingJobCount&) = delete;
    BlockingJobCount& operator=(const BlockingJobCount&) = delete;
    ~BlockingJobCount();

private:
    Runtime* m_runtime;
};

}  // namespace detail

class Runtime {
public:
    using executor_type = boost::asio::io_context::executor_type;
    // A job as the blocking pool queues it.
    using BlockingTask = std::move_only_function<void()>;

    // Starts the worker threads; fails when one cannot start. Blocking
    // threads start later, one whenever a job would otherwise wait for a
    // free thread, up to blocking_count(), and each ends again once it has
    // been idle for the options' blocking_idle: most of the program's life
    // needs few of them, and idle threads still cost memory and wake-ups.
    static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});

    // Shuts down (see shutdown()).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() noexcept { return m_io; }
    executor_type get_executor() noexcept { return m_io.get_executor(); }

    // Runs the task on a strand of its own. An exception escaping the task
    // is written to standard error as one line; cancellation is silent.
    // Once shutdown has begun the task is destroyed unstarted.
    void spawn(boost::asio::awaitable<void> task);

    // Runs fn on the blocking pool; the awaiting coroutine resumes on its own
    // executor with fn's value, or fn's exception rethrown. Cancelling the
    // wait ends it at once (operation_aborted); fn, once started, still runs.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(F&& fn) {
        using T = std::invoke_result_t<std::decay_t<F>>;
        // The job stops counting once it has run, before its answer can
        // resume the caller: a caller that submits its next job at once
        // must find this thread free, not start another one.
        auto counted = [count = std::optional<detail::BlockingJobCount>(std::in_place, *this),
                        fn = std::decay_t<F>(std::forward<F>(fn))]() mutable -> T {
            struct EndCount {
                std::optional<detail::BlockingJobCount>& count;
                ~EndCount() { count.reset(); }
            } end{count};
            return std::move(fn)();
        };
        auto outcome = co_await detail::await_blocking<T>([this](BlockingTask job) { submit_blocking(std::move(job)); },
                                                          std::move(counted));
        if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
        if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome));
    }

    // True on one of this run time's worker threads.
    bool is_worker_thread() const noexcept;
    // True on one of this run time's blocking-pool threads.
    bool is_blocking_thread() const noexcept;

    std::size_t worker_count() const noexcept { return m_worker_count; }
    // The most blocking threads there may be.
    std::size_t blocking_count() const noexcept { return m_blocking_count; }
    // The blocking threads running now, busy or idle.
    std::size_t running_blocking_threads() const noexcept { return m_blocking_running.load(); }

    // Stops the io_context and the blocking pool and joins every thread.
    // Jobs already running on the pool run to their end; queued ones are
    // dropped, and tasks still suspended are destroyed, not resumed, here on
    // the calling thread: a task may hold what owns this run time, and would
    // otherwise keep it, and itself, alive for good.
    // Idempotent; must not be called from one of the run time's own threads.
    void shutdown();

private:
    friend class detail::BlockingJobCount;

    explicit Runtime(const RuntimeOptions& options);
    Result<void> start_threads(const RuntimeOptions& options);
    // A job was submitted: when more jobs are pending than there are
    // threads, one more thread starts (while under the limit and not
    // shutting down).
    void blocking_job_added();
    void blocking_job_ended() noexcept { m_blocking_jobs.fetch_sub(1); }
    // Queues the job for a blocking thread; once the pool has stopped it is
    // dropped at once, which ends its wait.
    void submit_blocking(BlockingTask job);
    // One blocking thread's life, in the slot it was started in.
    void run_blocking_thread(std::size_t slot);
    // With m_blocking_mutex held: a slot whose thread has ended or never
    // started, its ended thread joined; none when every slot is in use.
    std::optional<std::size_t> free_blocking_slot();

    // A blocking thread waiting for a job; `woken` once a job is handed to it.
    struct IdleBlockingThread {
        std::condition_variable wake;
        bool woken = false;
    };
    // A blocking thread, or the place of one that has ended.
    struct BlockingSlot {
        std::optional<NamedThread<void>> thread;
        bool ended = false;
    };

    // Declared first, destroyed last: jobs dropped by the pool still post
    // their endings to it.
    detail::IoContext m_io;
    std::optional<boost::asio::executor_work_guard<executor_type>> m_work;
    std::size_t m_worker_count = 0;
    std::size_t m_blocking_count = 0;
    std::chrono::milliseconds m_blocking_idle{};
    std::string m_blocking_name;
    std::vector<NamedThread<void>> m_workers;
    // The pool: its queue, its threads' slots (blocking_count() of them),
    // the threads waiting for a job and whether it has stopped, all guarded
    // by m_blocking_mutex. The thread that began waiting last gets the next
    // job, so a steady trickle of jobs keeps one thread and the others end.
    // m_blocking_running counts the slots whose thread has not ended; it
    // changes only with the mutex held, and is read without it where a job
    // arrives.
    std::mutex m_blocking_mutex;
    std::vector<IdleBlockingThread*> m_blocking_idle_threads;
    std::deque<BlockingTask> m_blocking_queue;
    std::vector<BlockingSlot> m_blocking_slots;
    bool m_blocking_stopped = false;
    std::atomic<std::size_t> m_blocking_running{0};
    // Jobs submitted and not yet run or dropped.
    std::atomic<std::size_t> m_blocking_jobs{0};
    std::mutex m_shutdown_mutex;
    bool m_shut_down = false;
    std::atomic<bool> m_stopping{false};
};

}  // namespace platform::async
