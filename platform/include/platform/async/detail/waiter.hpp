// The machinery under every async primitive here: a suspended coroutine is a
// Waiter holding its completion handler. Exactly one party claims a waiter and
// posts its handler: the primitive that completes it, its deadline timer, a
// cancellation of the coroutine, or the shutdown of the execution context it
// resumes on. That last one lets an io_context that is destroyed with waiters
// pending destroy their coroutines, as it does for its own timers and sockets,
// instead of leaking them or resuming them later on a dead context.
//
// Lock order: a primitive's own mutex, then the registry's. No lock of ours
// is ever held while a coroutine resumes: a handler is posted, or run inline
// only once every lock is released, in two cases. A wait that can be answered
// as it starts resumes its coroutine at once (it is already running there);
// and a waker that says it holds no lock of its own may resume the waiters
// whose context this thread is running (see InlineWakes). Both count their
// depth on the thread, so a chain of inline completions stops growing the
// stack after a few levels and posts instead.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform::async::detail {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class WaitRegistry;

// How deep inline completions may nest on one thread before they are posted.
inline constexpr int max_inline_depth = 8;

class InlineDepth {
public:
    static bool allows() noexcept { return t_depth < max_inline_depth; }
    InlineDepth() noexcept { ++t_depth; }
    ~InlineDepth() { --t_depth; }
    InlineDepth(const InlineDepth&) = delete;
    InlineDepth& operator=(const InlineDepth&) = delete;

private:
    static inline thread_local int t_depth = 0;
};

// Whether this thread is running the executor's io_context, so that the
// context lives at least until the current handler returns.
bool runs_on_this_thread(const boost::asio::any_io_executor& executor) noexcept;

// Completions taken out under the locks, to be dispatched to their
// executors once the waker has released them all. Used by a waker that holds
// no lock of its own: a completion may run before dispatch_all() returns.
class InlineWakes {
public:
    InlineWakes() = default;
    InlineWakes(const InlineWakes&) = delete;
    InlineWakes& operator=(const InlineWakes&) = delete;
    ~InlineWakes() { dispatch_all(); }

    void add(boost::asio::any_io_executor executor, std::move_only_function<void()> run) {
        m_wakes.emplace_back(std::move(executor), std::move(run));
    }

    void dispatch_all() {
        auto wakes = std::move(m_wakes);
        m_wakes.clear();
        for (auto& [executor, run] : wakes) {
            boost::asio::dispatch(executor, [run = std::move(run)]() mutable {
                InlineDepth depth;
                run();
            });
        }
    }

private:
    std::vector<std::pair<boost::asio::any_io_executor, std::move_only_function<void()>>> m_wakes;
};

class WaiterBase {
public:
    WaiterBase() = default;
    WaiterBase(const WaiterBase&) = delete;
    WaiterBase& operator=(const WaiterBase&) = delete;
    virtual ~WaiterBase() = default;

    // Set before enrolment, never changed afterwards.
    std::shared_ptr<WaitRegistry> registry;
    // The coroutine's executor; it also runs the deadline timer. Both belong
    // to whoever owns the handler and are released when it is claimed.
    boost::asio::any_io_executor executor;
    std::unique_ptr<boost::asio::steady_timer> timer;

protected:
    friend class WaitRegistry;
    // Destroys the handler unrun; only the registry's shutdown calls it.
    virtual void drop_handler() noexcept = 0;

private:
    // Guarded by the registry's mutex. While live the waiter is linked into
    // its registry's list and the registry holds it through `m_self`, so
    // that enrolling allocates nothing.
    bool m_live = false;
    std::shared_ptr<WaiterBase> m_self;
    WaiterBase* m_prev = nullptr;
    WaiterBase* m_next = nullptr;
};

// The live waiters of one execution context, kept by a service of that
// context so that its shutdown reaches them.
class WaitRegistry {
public:
    static std::shared_ptr<WaitRegistry> of(const boost::asio::any_io_executor& executor);

    // From now until it is claimed the waiter's handler belongs to the
    // registry. False when the context is already shutting down.
    bool enroll(const std::shared_ptr<WaiterBase>& waiter);

    // Claims a live waiter and runs `deliver`, which posts its handler, under
    // the registry's lock: the context cannot be torn down between the claim
    // and the post. False when someone else claimed it first.
    template <class Deliver>
    bool claim(WaiterBase& waiter, Deliver&& deliver) {
        std::shared_ptr<WaiterBase> keep;  // outlives the lock
        std::lock_guard lock(m_mutex);
        if (!waiter.m_live) return false;
        waiter.m_live = false;
        keep = std::move(waiter.m_self);
        unlink(waiter);
        std::forward<Deliver>(deliver)();
        waiter.timer.reset();
        waiter.executor = {};
        return true;
    }

    // Runs `post` (which posts to the context) under the registry's lock
    // unless the context is shutting down: the context cannot be torn down in
    // between. False when it was not run.
    template <class Post>
    bool while_live(Post&& post) {
        std::lock_guard lock(m_mutex);
        if (m_shut_down) return false;
        std::forward<Post>(post)();
        return true;
    }

    void shutdown() noexcept;

private:
    // With the mutex held.
    void unlink(WaiterBase& waiter) noexcept {
        (waiter.m_prev ? waiter.m_prev->m_next : m_first) = waiter.m_next;
        (waiter.m_next ? waiter.m_next->m_prev : m_last) = waiter.m_prev;
        waiter.m_prev = nullptr;
        waiter.m_next = nullptr;
    }

    std::mutex m_mutex;
    bool m_shut_down = false;
    // The live waiters, oldest first.
    WaiterBase* m_first = nullptr;
    WaiterBase* m_last = nullptr;
};

// A waiter whose coroutine resumes with (error_code, Args...). An error code
// is only ever operation_aborted, which the coroutine sees as an exception;
// every other outcome travels in Args as a value.
template <class Payload, class... Args>
class Waiter final : public WaiterBase {
public:
    using Ptr = std::shared_ptr<Waiter>;
    using PayloadType = Payload;
    using Signature = void(error_code, Args...);
    using Handler = boost::asio::any_completion_handler<Signature>;

    template <class H>
    Waiter(H&& handler, boost::asio::any_io_executor ex, Payload payload_)
        : payload(std::move(payload_)), m_handler(std::forward<H>(handler)) {
        executor = std::move(ex);
    }

    // What the waiting side brought along (a value to send); guarded by the
    // primitive's mutex.
    Payload payload;
    // Place in the primitive's queue; guarded by the primitive's mutex.
    bool queued = false;
    typename std::list<Ptr>::iterator queue_position;

    // Posts the completion to the coroutine's executor. Only inside
    // WaitRegistry::claim, or for a waiter that was never enrolled.
    void post(error_code ec, Args... args) {
        boost::asio::post(executor, [handler = std::move(m_handler), ec, ... args = std::move(args)]() mutable {
            std::move(handler)(ec, std::move(args)...);
        });
    }

    // For a waiter that was never enrolled, answered as its wait starts,
    // with no lock held: the coroutine is suspended on this very thread, so
    // it resumes here, unless the inline depth is used up.
    void resume(error_code ec, Args... args) {
        if (!InlineDepth::allows()) return post(ec, std::move(args)...);
        Handler handler = std::move(m_handler);
        InlineDepth depth;
        std::move(handler)(ec, std::move(args)...);
    }

    // Inside WaitRegistry::claim: into `wakes` when this thread runs the
    // coroutine's context (it is then dispatched once the locks are gone),
    // posted otherwise.
    void wake(InlineWakes& wakes, error_code ec, Args... args) {
        if (!InlineDepth::allows() || !runs_on_this_thread(executor)) return post(ec, std::move(args)...);
        wakes.add(executor, [handler = std::move(m_handler), ec, ... args = std::move(args)]() mutable {
            std::move(handler)(ec, std::move(args)...);
        });
    }

protected:
    void drop_handler() noexcept override {
        Handler doomed = std::move(m_handler);
        timer.reset();
        executor = {};
    }

private:
    Handler m_handler;
};

// A primitive's FIFO of waiters, guarded by the primitive's mutex. It may hold
// waiters that the context's shutdown already claimed; completing skips them.
template <class W>
class WaitQueue {
public:
    using Ptr = std::shared_ptr<W>;

    void push(const Ptr& waiter) {
        waiter->queue_position = m_list.insert(m_list.end(), waiter);
        waiter->queued = true;
    }

    void remove(W& waiter) {
        if (!waiter.queued) return;
        waiter.queued = false;
        m_list.erase(waiter.queue_position);
    }

    bool empty() const noexcept { return m_list.empty(); }
    std::size_t size() const noexcept { return m_list.size(); }

    // Completes the first waiter that can still be claimed; `deliver(W&)`
    // runs inside the claim. False when no waiter was left.
    template <class Deliver>
    bool complete_first(Deliver&& deliver) {
        while (!m_list.empty()) {
            Ptr waiter = std::move(m_list.front());
            m_list.pop_front();
            waiter->queued = false;
            if (waiter->registry->claim(*waiter, [&] { deliver(*waiter); })) return true;
        }
        return false;
    }

    template <class Deliver>
    void complete_all(Deliver&& deliver) {
        std::list<Ptr> all;
        all.swap(m_list);
        for (auto& waiter : all) {
            waiter->queued = false;
            waiter->registry->claim(*waiter, [&] { deliver(*waiter); });
        }
    }

private:
    std::list<Ptr> m_list;
};

// Starts a wait of waiter type W. `start(waiter, slot)` runs once the
// coroutine has suspended; it either posts at once or enrolls and queues.
template <class W, class Start>
auto async_wait(typename W::PayloadType payload, Start start) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename W::Signature>(
        [start = std::move(start), payload = std::move(payload)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
            auto waiter = std::make_shared<W>(std::move(handler), std::move(ex), std::move(payload));
            start(waiter, slot);
        },
        boost::asio::use_awaitable);
}

// Enrolls a waiter with the registry of its executor's context, arming its
// deadline first. Call with the primitive's mutex held; a deadline that
// fires meanwhile waits for that mutex. `expire(state, waiter)` runs with the
// mutex held when the deadline passes. False when the context is shutting
// down: the caller then drops the waiter, which unwinds its coroutine.
template <class State, class W, class Expire>
bool enroll_waiter(const std::shared_ptr<State>& state, const std::shared_ptr<W>& waiter,
                   std::optional<Clock::time_point> deadline, Expire expire) {
    waiter->registry = WaitRegistry::of(waiter->executor);
    if (deadline) {
        waiter->timer = std::make_unique<boost::asio::steady_timer>(waiter->executor, *deadline);
        waiter->timer->async_wait([weak_state = std::weak_ptr<State>(state), weak_waiter = std::weak_ptr<W>(waiter),
                                   expire = std::move(expire)](error_code ec) mutable {
            if (ec) return;
            auto s = weak_state.lock();
            auto w = weak_waiter.lock();
            if (!s || !w) return;
            std::lock_guard lock(s->mutex);
            expire(*s, *w);
        });
    }
    return waiter->registry->enroll(waiter);
}

// Lets a cancellation of the waiting coroutine end the wait: `cancel(state,
// waiter)` runs with the primitive's mutex held.
template <class State, class W, class Cancel>
void arm_cancellation(boost::asio::cancellation_slot& slot, const std::shared_ptr<State>& state,
                      const std::shared_ptr<W>& waiter, Cancel cancel) {
    if (!slot.is_connected()) return;
    slot.assign([weak_state = std::weak_ptr<State>(state), weak_waiter = std::weak_ptr<W>(waiter),
                 cancel = std::move(cancel)](boost::asio::cancellation_type type) mutable {
        if (type == boost::asio::cancellation_type::none) return;
        auto s = weak_state.lock();
        auto w = weak_waiter.lock();
        if (!s || !w) return;
        std::lock_guard lock(s->mutex);
        cancel(*s, *w);
    });
}

// now + limit, saturating instead of overflowing for very long limits (any
// limit past a century is "never").
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> limit) {
    const auto now = Clock::now();
    if (limit <= limit.zero()) return now;
    const std::chrono::duration<double> wanted = limit;
    const std::chrono::duration<double> left = Clock::time_point::max() - now;
    if (wanted >= left / 2) return Clock::time_point::max();
    return now + std::chrono::ceil<Clock::duration>(limit);
}

inline error_code aborted() { return boost::asio::error::operation_aborted; }

}  // namespace platform::async::detail
