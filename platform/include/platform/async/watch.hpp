// A watch cell: the latest value and its version. Every set() makes a new
// version and wakes the coroutines waiting for a version other than the one
// they saw; a waiter that passes the version it read cannot miss an update
// made between that read and its wait.
#pragma once

#include <platform/async/detail/waiter.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace platform::async {

template <class T>
class Watch {
public:
    struct Snapshot {
        T value;
        std::uint64_t version;
    };

    explicit Watch(T initial) : m_state(std::make_shared<State>(std::move(initial))) {}
    // Coroutines still waiting see operation_aborted.
    ~Watch() {
        std::lock_guard lock(m_state->mutex);
        m_state->waiters.complete_all([&](W& waiter) { waiter.post(detail::aborted(), m_state->snapshot()); });
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    Snapshot get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->snapshot();
    }

    std::uint64_t version() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version;
    }

    void set(T value) {
        std::lock_guard lock(m_state->mutex);
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->waiters.complete_all([&](W& waiter) { waiter.post({}, m_state->snapshot()); });
    }

    // Answers the current snapshot as soon as its version differs from
    // `seen`: at once when it already does.
    boost::asio::awaitable<Snapshot> changed(std::uint64_t seen) {
        return detail::async_wait<W>({}, [state = m_state, seen](const std::shared_ptr<W>& waiter,
                                                                   boost::asio::cancellation_slot slot) {
            std::unique_lock lock(state->mutex);
            if (state->version != seen) {
                auto snapshot = state->snapshot();
                lock.unlock();
                waiter->resume({}, std::move(snapshot));
                return;
            }
            if (!detail::enroll_waiter(state, waiter, std::nullopt, [](State&, W&) {})) return;
            state->waiters.push(waiter);
            detail::arm_cancellation(slot, state, waiter, [](State& s, W& w) {
                s.waiters.remove(w);
                w.registry->claim(w, [&] { w.post(detail::aborted(), s.snapshot()); });
            });
        });
    }

private:
    using W = detail::Waiter<std::monostate, Snapshot>;

    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        Snapshot snapshot() const { return Snapshot{value, version}; }

        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        detail::WaitQueue<W> waiters;
    };

    std::shared_ptr<State> m_state;
};

}  // namespace platform::async
