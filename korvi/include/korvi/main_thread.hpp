// Getting work onto the GTK main thread. Every hop from another thread goes
// through one queue drained by the main loop: a task that the loop never
// runs (because it ended) is destroyed unrun, which is how waiting callers
// learn that their work was interrupted.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace platform::async {
template <class T>
class OneShotReceiver;
}  // namespace platform::async

namespace korvi {

using MainTask = std::move_only_function<void()>;

inline constexpr const char* event_loop_unavailable = "The desktop event loop is unavailable.";
inline constexpr const char* operation_interrupted = "The desktop operation was interrupted.";
inline constexpr const char* main_thread_no_reply = "The desktop event loop did not answer in time.";

// How long await_reply and wait_reply wait for the main thread. The
// application manages one (app.manage(std::make_shared<MainThreadReplyTiming>(...)))
// to choose its bound, a test a short one; without one the bound is 30 s.
struct MainThreadReplyTiming {
    std::chrono::milliseconds limit{30'000};
};

// The async run time marks its worker threads: none of them may block on the
// main thread (two blocked workers stall every timer and socket), and debug
// builds stop at the first that tries.
void mark_async_worker_thread() noexcept;
bool is_async_worker_thread() noexcept;

// Page events waiting for the main thread, at most, and the bytes of text
// (payloads and the scripts made of them) that they may hold together: past
// either, new ones are dropped (and counted in one line on standard error per
// burst) instead of piling up while the main thread is held up. The byte
// bound is far above any burst of ordinary events (a few KiB each) and above
// the largest message a Gateway may send (64 MiB) with the script written
// around its payload, so that any one event that the app relays is queued
// when the main thread keeps up; an event larger than the whole bound alone
// is never queued. No other work is ever dropped or bounded: it may carry a
// reply or keep something alive, and a poster off the main thread must never
// wait for it.
inline constexpr std::size_t max_queued_page_events = 1024;
inline constexpr std::size_t max_queued_page_event_bytes = std::size_t{80} << 20;

namespace detail {
struct Runtime;
bool post_task(Runtime& runtime, MainTask task);
// For work that nobody waits for and that only informs (a page event): as
// post_task, but dropped while max_queued_page_events such tasks wait, or
// when the bytes that the task holds would take those of the waiting ones
// past max_queued_page_event_bytes. True when queued.
bool post_page_event(Runtime& runtime, MainTask task, std::size_t held_bytes);
bool on_main_thread(const Runtime& runtime) noexcept;
[[noreturn]] void blocked_on_async_worker() noexcept;

// Calls the completion with "interrupted" when destroyed before it was used.
template <class R>
class ReplyGuard {
public:
    explicit ReplyGuard(std::move_only_function<void(platform::Result<R>)> completion)
        : m_completion(std::move(completion)) {}
    ReplyGuard(ReplyGuard&& other) noexcept : m_completion(std::move(other.m_completion)) { other.m_completion = nullptr; }
    ReplyGuard& operator=(ReplyGuard&&) = delete;
    ~ReplyGuard() {
        if (m_completion) m_completion(platform::fail(operation_interrupted));
    }
    void disarm() noexcept { m_completion = nullptr; }
    void complete(platform::Result<R> value) {
        auto completion = std::move(m_completion);
        m_completion = nullptr;
        if (completion) completion(std::move(value));
    }

private:
    std::move_only_function<void(platform::Result<R>)> m_completion;
};

template <class F>
using Answer = std::invoke_result_t<F&>;
}  // namespace detail

// The main-thread side of an application handle.
class MainThread {
public:
    explicit MainThread(std::shared_ptr<detail::Runtime> runtime) : m_runtime(std::move(runtime)) {}

    bool is_main_thread() const noexcept { return detail::on_main_thread(*m_runtime); }

    // Queues the task; false when the event loop no longer accepts tasks.
    // Never waits, on any thread.
    bool post(MainTask task) const { return detail::post_task(*m_runtime, std::move(task)); }
    // Queues work that only informs a page, under the bounds of
    // max_queued_page_events and max_queued_page_event_bytes, counting
    // `held_bytes` (the text that the task holds) against the latter; false
    // when it was dropped or refused.
    bool post_page_event(MainTask task, std::size_t held_bytes = 0) const {
        return detail::post_page_event(*m_runtime, std::move(task), held_bytes);
    }

    // Runs the closure on the main thread and blocks for its answer; inline
    // when called on the main thread. For plain threads only: a coroutine of
    // the async run time uses post_with_reply instead.
    template <class F>
    auto run_and_wait(F closure) const -> platform::Result<detail::Answer<F>> {
        using R = detail::Answer<F>;
        if (is_main_thread()) {
            if constexpr (std::is_void_v<R>) {
                closure();
                return {};
            } else {
                return closure();
            }
        }
#ifndef NDEBUG
        if (is_async_worker_thread()) detail::blocked_on_async_worker();
#endif
        auto promise = std::make_shared<std::promise<platform::Result<R>>>();
        auto future = promise->get_future();
        detail::ReplyGuard<R> guard([promise](platform::Result<R> value) { promise->set_value(std::move(value)); });
        const bool posted = post([closure = std::move(closure), guard = std::move(guard)]() mutable {
            if constexpr (std::is_void_v<R>) {
                closure();
                guard.complete({});
            } else {
                guard.complete(closure());
            }
        });
        if (!posted) return platform::fail(event_loop_unavailable);
        return future.get();
    }

    // Runs the closure on the main thread and hands its answer to the
    // completion there (inline on the main thread). A task dropped unrun
    // completes with "The desktop operation was interrupted."; false when the
    // loop refused the task (the completion is then not called).
    template <class F, class C>
    bool post_with_reply(F closure, C completion) const {
        using R = detail::Answer<F>;
        auto guard = std::make_shared<detail::ReplyGuard<R>>(
            std::move_only_function<void(platform::Result<R>)>(std::move(completion)));
        auto task = [closure = std::move(closure), guard]() mutable {
            if constexpr (std::is_void_v<R>) {
                closure();
                guard->complete({});
            } else {
                guard->complete(closure());
            }
        };
        if (is_main_thread()) {
            task();
            return true;
        }
        if (post(std::move(task))) return true;
        guard->disarm();
        return false;
    }

    // A one-shot GLib idle callback at priority 200 on the main context.
    void idle_once(MainTask task) const;

    // For async code (and plain threads that wait within a bound): runs the
    // closure on the main thread (inline there) and answers the receiver of
    // its one value. A task dropped unrun leaves the receiver "sender gone";
    // fails with "The desktop event loop is unavailable." when the loop no
    // longer takes work. Defined in korvi/main_thread_reply.hpp.
    template <class F>
    auto post_for_reply(F closure) const
        -> platform::Result<platform::async::OneShotReceiver<detail::Answer<F>>>;

    // Suspends the coroutine until the reply comes, for at most the managed
    // MainThreadReplyTiming. A wait that ran out answers main_thread_no_reply
    // with kind "timeout"; a task dropped unrun answers operation_interrupted
    // with kind "sender_gone". Never blocks a run-time worker.
    template <class R>
    boost::asio::awaitable<platform::Result<R>> await_reply(platform::async::OneShotReceiver<R> receiver) const;

    // The same bounded wait for plain threads.
    template <class R>
    platform::Result<R> wait_reply(platform::async::OneShotReceiver<R>& receiver) const;

    // The bound those waits use.
    std::chrono::milliseconds reply_limit() const;

private:
    std::shared_ptr<detail::Runtime> m_runtime;
};

}  // namespace korvi
