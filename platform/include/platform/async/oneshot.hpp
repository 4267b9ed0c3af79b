// A one-shot slot: one value, filled once by any thread, taken once by a
// coroutine (co_await receive()) or by a plain thread (the blocking wait()).
// A sender destroyed without filling the slot gives the receiver the error
// "sender gone"; a sender whose receiver is gone learns it from send().
#pragma once

#include <platform/async/detail/waiter.hpp>
#include <platform/async/errors.hpp>
#include <platform/async/worker.hpp>
#include <platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace platform::async {

namespace detail {

template <class T>
struct OneShotState {
    using W = Waiter<std::monostate, Result<T>>;

    enum class Status { empty, filled, taken, sender_gone };

    std::mutex mutex;
    std::condition_variable filled_or_gone;
    Status status = Status::empty;
    std::optional<T> value;
    bool receiver_alive = true;
    WaitQueue<W> waiters;  // at most one live: there is one receiver

    // With the mutex held and status filled.
    Result<T> take() {
        status = Status::taken;
        Result<T> result(std::move(*value));
        value.reset();
        return result;
    }

    Result<T> outcome_for_empty_handed() const {
        if (status == Status::taken) return fail("the one-shot value was already taken", std::string(closed_kind));
        return std::unexpected(sender_gone_error());
    }
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
struct OneShot {
    using Sender = OneShotSender<T>;
    using Receiver = OneShotReceiver<T>;

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<detail::OneShotState<T>>();
        return {Sender(state), Receiver(state)};
    }
};

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            abandon();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { abandon(); }

    // Fills the slot. True when the receiver is still there to take it; the
    // value is dropped otherwise. The sender is spent either way.
    bool send(T value) {
        auto state = std::move(m_state);
        if (!state) return false;
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) return false;
        const bool handed = state->waiters.complete_first([&](auto& waiter) {
            state->status = detail::OneShotState<T>::Status::taken;
            waiter.post({}, Result<T>(std::move(value)));
        });
        if (!handed) {
            state->value.emplace(std::move(value));
            state->status = detail::OneShotState<T>::Status::filled;
        }
        state->filled_or_gone.notify_all();
        return true;
    }

    // False once sent, or moved from.
    bool valid() const noexcept { return m_state != nullptr; }

    // True when the receiver is gone, so that a sender can skip the work.
    bool receiver_gone() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    friend struct OneShot<T>;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}

    void abandon() noexcept {
        auto state = std::move(m_state);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->status = detail::OneShotState<T>::Status::sender_gone;
        state->waiters.complete_all(
            [](auto& waiter) { waiter.post({}, Result<T>(std::unexpected(sender_gone_error()))); });
        state->filled_or_gone.notify_all();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
    using State = detail::OneShotState<T>;
    using W = typename State::W;

public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    // Waits for the value. Answers it, or "sender gone". A cancelled wait
    // throws operation_aborted and leaves the slot as it was: a value sent
    // later can still be received.
    boost::asio::awaitable<Result<T>> receive() { return receive_impl(std::nullopt); }

    // As receive(), but answers "timed out" once the deadline has passed.
    // Unlike racing receive() against a timer, no value is ever lost to the
    // deadline: a value sent as it passes is either answered or stays in the
    // slot for a later receive.
    boost::asio::awaitable<Result<T>> receive_until(detail::Clock::time_point deadline) {
        return receive_impl(deadline);
    }

    template <class Rep, class Period>
    boost::asio::awaitable<Result<T>> receive_within(std::chrono::duration<Rep, Period> limit) {
        return receive_impl(detail::deadline_after(limit));
    }

    // The blocking form for plain threads: waits as long as it takes.
    Result<T> wait() { return wait_impl(std::nullopt); }

    // The blocking form with a time limit; answers "timed out" when the limit
    // passes first, and the value can still be taken by a later wait.
    template <class Rep, class Period>
    Result<T> wait_for(std::chrono::duration<Rep, Period> limit) {
        return wait_impl(detail::deadline_after(limit));
    }

    // The value if it is already there; "timed out" when the slot is still
    // empty.
    Result<T> try_receive() { return wait_impl(detail::Clock::time_point::min()); }

private:
    friend struct OneShot<T>;
    explicit OneShotReceiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    boost::asio::awaitable<Result<T>> receive_impl(std::optional<detail::Clock::time_point> deadline) {
        // A deadline that can never pass is no deadline: no timer for it.
        if (deadline && *deadline == detail::Clock::time_point::max()) deadline.reset();
        return detail::async_wait<W>({}, [state = m_state, deadline](const std::shared_ptr<W>& waiter,
                                                                       boost::asio::cancellation_slot slot) {
            if (!state) {
                waiter->resume({}, Result<T>(std::unexpected(sender_gone_error())));
                return;
            }
            std::unique_lock lock(state->mutex);
            if (state->status == State::Status::filled) {
                auto result = state->take();
                lock.unlock();
                waiter->resume({}, std::move(result));
                return;
            }
            if (state->status != State::Status::empty) {
                auto result = state->outcome_for_empty_handed();
                lock.unlock();
                waiter->resume({}, std::move(result));
                return;
            }
            if (deadline && *deadline <= detail::Clock::now()) {
                lock.unlock();
                waiter->resume({}, Result<T>(std::unexpected(timed_out_error())));
                return;
            }
            // Runs under the slot's mutex, as send() does: whichever claims
            // the waiter first decides, and a value that loses stays filled.
            auto expire = [](State& s, W& w) {
                s.waiters.remove(w);
                w.registry->claim(w, [&] { w.post({}, Result<T>(std::unexpected(timed_out_error()))); });
            };
            if (!detail::enroll_waiter(state, waiter, deadline, expire)) return;
            state->waiters.push(waiter);
            detail::arm_cancellation(slot, state, waiter, [](State& s, W& w) {
                s.waiters.remove(w);
                w.registry->claim(w, [&] { w.post(detail::aborted(), Result<T>(std::unexpected(cancelled_error()))); });
            });
        });
    }

    Result<T> wait_impl(std::optional<detail::Clock::time_point> deadline) {
        if (!m_state) return std::unexpected(sender_gone_error());
        std::unique_lock lock(m_state->mutex);
        const bool immediate = deadline && *deadline == detail::Clock::time_point::min();
        if (!immediate) assert_may_block("a runtime worker must not block on a one-shot slot");
        auto ready = [&] { return m_state->status != State::Status::empty; };
        if (!deadline || *deadline == detail::Clock::time_point::max()) {
            m_state->filled_or_gone.wait(lock, ready);
        } else if (!immediate) {
            m_state->filled_or_gone.wait_until(lock, *deadline, ready);
        }
        if (m_state->status == State::Status::filled) return m_state->take();
        if (m_state->status == State::Status::empty) return std::unexpected(timed_out_error());
        return m_state->outcome_for_empty_handed();
    }

    void release() noexcept {
        auto state = std::move(m_state);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        state->value.reset();
        // A coroutine still awaiting this receiver can no longer get a value.
        state->waiters.complete_all([](auto& waiter) {
            waiter.post(detail::aborted(), Result<T>(std::unexpected(cancelled_error())));
        });
    }

    std::shared_ptr<State> m_state;
};

}  // namespace platform::async
