// The async semaphore: a count and a FIFO of waiters under one mutex.
#include <platform/async/detail/waiter.hpp>
#include <platform/async/errors.hpp>
#include <platform/async/semaphore.hpp>

#include <variant>

namespace platform::async {

using Permit = AsyncSemaphore::Permit;
using PermitWaiter = detail::Waiter<std::monostate, Result<Permit>>;

// Hands out a counted number of permits to coroutines, which wait in a queue when none is free.
// The semaphore and its permits share this State, whose mutex guards the count, the closed flag
// and the queue. acquire_with() takes a permit at once or queues a waiter; a returned permit goes
// through put_back(), which serves a waiter before it raises the count. Closing answers the queued
// waiters with an error and turns later acquires away.
struct AsyncSemaphore::State : std::enable_shared_from_this<AsyncSemaphore::State> {
    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    detail::WaitQueue<PermitWaiter> waiters;

    // With the mutex held: the oldest live waiter gets the permit, or the
    // pool keeps it.
    void put_back() {
        const bool handed =
            waiters.complete_first([&](PermitWaiter& waiter) { waiter.post({}, Result<Permit>(make_permit())); });
        if (!handed) ++available;
    }

    // Leaves the count alone: the caller has already lowered it, or is passing on a permit that
    // never went back into it.
    Permit make_permit() { return Permit(shared_from_this()); }
};

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back before the new one is taken over; without the self
        // check, a self-assignment would give up its own permit.
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void Permit::release() noexcept {
    // Emptying m_state first makes a second release do nothing. The local reference is declared
    // before the lock, so the mutex outlives its unlocking even if this was the last owner.
    auto state = std::move(m_state);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->put_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : m_state(std::make_shared<State>()) {
    m_state->available = permits;
}

// Permits may outlive the semaphore, since each holds a reference to the State they return to.
AsyncSemaphore::~AsyncSemaphore() { close(); }

namespace {

boost::asio::awaitable<Result<Permit>> acquire_with(std::shared_ptr<AsyncSemaphore::State> state,
                                                    std::optional<detail::Clock::time_point> deadline) {
    using State = AsyncSemaphore::State;
    return detail::async_wait<PermitWaiter>({}, [state, deadline](const std::shared_ptr<PermitWaiter>& waiter,
                                                             boost::asio::cancellation_slot slot) {
        std::unique_lock lock(state->mutex);
        // Unlocks before resuming, so that code run by the resumption can lock this mutex again.
        auto answer_now = [&](Result<Permit> result) {
            lock.unlock();
            waiter->resume({}, std::move(result));
        };
        if (state->closed) return answer_now(std::unexpected(closed_error()));
        if (state->available > 0) {
            --state->available;
            return answer_now(state->make_permit());
        }
        // Checked after the count, so a deadline already past still gets a permit that is free and
        // fails only where it would have to wait.
        if (deadline && *deadline <= detail::Clock::now()) return answer_now(std::unexpected(timed_out_error()));
        auto expire = [](State& s, PermitWaiter& w) {
            // Out of the queue before it is answered, so put_back() cannot pick this waiter for a
            // permit.
            s.waiters.remove(w);
            w.registry->claim(w, [&] { w.post({}, Result<Permit>(std::unexpected(timed_out_error()))); });
        };
        if (!detail::enroll_waiter(state, waiter, deadline, expire)) return;
        // The mutex has been held since the count was read, so no permit can come back unnoticed
        // between that check and this push.
        state->waiters.push(waiter);
        detail::arm_cancellation(slot, state, waiter, [](State& s, PermitWaiter& w) {
            s.waiters.remove(w);
            // Cancellation passes an error code as well, whereas a timeout leaves the code empty
            // and reports only through the Result.
            w.registry->claim(w, [&] { w.post(detail::aborted(), Result<Permit>(std::unexpected(cancelled_error()))); });
        });
    });
}

}  // namespace

boost::asio::awaitable<Result<Permit>> AsyncSemaphore::acquire() {
    return acquire_with(m_state, std::nullopt);
}

boost::asio::awaitable<Result<Permit>> AsyncSemaphore::acquire_until(std::chrono::steady_clock::time_point deadline) {
    return acquire_with(m_state, deadline);
}

boost::asio::awaitable<Result<Permit>> AsyncSemaphore::acquire_for(std::chrono::steady_clock::duration limit) {
    // The limit is turned into a deadline when this is called, not when the awaitable is first
    // awaited.
    return acquire_with(m_state, detail::deadline_after(limit));
}

Result<std::optional<Permit>> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed) return std::unexpected(closed_error());
    // An empty optional means no permit right now, as opposed to the error for a closed semaphore.
    // Queued waiters also lead here, so this call does not overtake them.
    if (m_state->available == 0 || !m_state->waiters.empty()) return std::optional<Permit>();
    --m_state->available;
    return std::optional<Permit>(m_state->make_permit());
}

void AsyncSemaphore::release(std::size_t count) {
    std::lock_guard lock(m_state->mutex);
    // Permits are put back one by one: with two live waiters, a count of 3 serves both and raises
    // available by 1. Nothing caps the total at the number given on construction.
    for (std::size_t i = 0; i < count; ++i) m_state->put_back();
}

void AsyncSemaphore::close() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed) return;
    // Set under the same lock that empties the queue, so no waiter can join after the others were
    // answered. Permits already handed out stay valid and still return to the count.
    m_state->closed = true;
    m_state->waiters.complete_all(
        [](PermitWaiter& waiter) { waiter.post({}, Result<Permit>(std::unexpected(closed_error()))); });
}

bool AsyncSemaphore::is_closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->available;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

}  // namespace platform::async
