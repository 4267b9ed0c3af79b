// Wake-all notification: an epoch counter that every notify_all() advances,
// and the queue of waiters whose ticket predates the current epoch.
#include <platform/async/detail/waiter.hpp>
#include <platform/async/notify.hpp>

#include <atomic>
#include <variant>

namespace platform::async {

using NotifyWaiter = detail::Waiter<std::monostate>;

struct Notify::State {
    std::mutex mutex;
    // Changed under the mutex only; read without it by ticket(), which only
    // needs a value no newer than the caller's next look at its condition.
    std::atomic<Ticket> epoch = 0;
    detail::WaitQueue<NotifyWaiter> waiters;
};

Notify::Notify() : m_state(std::make_shared<State>()) {}

Notify::~Notify() {
    std::lock_guard lock(m_state->mutex);
    m_state->waiters.complete_all([](NotifyWaiter& waiter) { waiter.post(detail::aborted()); });
}

Notify::Ticket Notify::ticket() const { return m_state->epoch.load(std::memory_order_acquire); }

void Notify::notify_all() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->epoch;
    m_state->waiters.complete_all([](NotifyWaiter& waiter) { waiter.post({}); });
}

void Notify::notify_all_inline() {
    detail::InlineWakes wakes;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->epoch;
        m_state->waiters.complete_all([&](NotifyWaiter& waiter) { waiter.wake(wakes, {}); });
    }
    wakes.dispatch_all();
}

namespace {

boost::asio::awaitable<void> wait_on(const std::shared_ptr<Notify::State>& state, std::optional<Notify::Ticket> ticket) {
    return detail::async_wait<NotifyWaiter>({}, [state, ticket](const std::shared_ptr<NotifyWaiter>& waiter, boost::asio::cancellation_slot slot) {
        std::unique_lock lock(state->mutex);
        if (ticket && state->epoch != *ticket) {
            lock.unlock();
            waiter->resume({});
            return;
        }
        if (!detail::enroll_waiter(state, waiter, std::nullopt, [](Notify::State&, NotifyWaiter&) {})) return;
        state->waiters.push(waiter);
        detail::arm_cancellation(slot, state, waiter, [](Notify::State& s, NotifyWaiter& w) {
            s.waiters.remove(w);
            w.registry->claim(w, [&] { w.post(detail::aborted()); });
        });
    });
}

}  // namespace

boost::asio::awaitable<void> Notify::wait(Ticket ticket) { return wait_on(m_state, ticket); }

boost::asio::awaitable<void> Notify::wait() { return wait_on(m_state, std::nullopt); }

std::size_t Notify::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

}  // namespace platform::async
