// A bounded multi-producer, multi-consumer channel. send() waits for room,
// try_send() answers "full" or "closed" at once, receive() waits for a value.
// After close() receivers still drain what is buffered and then get
// "closed"; senders, waiting or not, get "closed" and their values are
// dropped. Values keep their order; waiting senders and receivers are served
// first come, first served.
#pragma once

#include <platform/async/detail/waiter.hpp>
#include <platform/async/errors.hpp>
#include <platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace platform::async {

template <class T>
class Channel {
    using SendWaiter = detail::Waiter<std::optional<T>, Result<void>>;
    using ReceiveWaiter = detail::Waiter<std::monostate, Result<T>>;

public:
    using Clock = std::chrono::steady_clock;

    // A capacity of 0 is taken as 1: a value always has somewhere to wait.
    explicit Channel(std::size_t capacity) : m_state(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}
    // Closes the channel: waiting senders and receivers get "closed".
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    boost::asio::awaitable<Result<void>> send(T value) { return send_impl(std::move(value), std::nullopt); }

    // As send(), but gives up with "timed out" at the deadline; the value is
    // then dropped, never half-sent.
    boost::asio::awaitable<Result<void>> send_until(T value, Clock::time_point deadline) {
        return send_impl(std::move(value), deadline);
    }

    // Never waits: "closed", "full", or the value is in.
    Result<void> try_send(T value) {
        State& s = *m_state;
        std::lock_guard lock(s.mutex);
        if (s.closed) return std::unexpected(closed_error());
        if (s.buffer.size() >= s.capacity) return std::unexpected(full_error());
        s.accept(std::move(value));
        return {};
    }

    boost::asio::awaitable<Result<T>> receive() { return receive_impl(std::nullopt); }

    // As receive(), but answers "timed out" at the deadline. No value is ever
    // lost to the deadline: a value is either delivered or stays queued.
    boost::asio::awaitable<Result<T>> receive_until(Clock::time_point deadline) { return receive_impl(deadline); }

    // A buffered value, "closed" when the channel is closed and drained, or
    // "timed out" when it is merely empty.
    Result<T> try_receive() {
        State& s = *m_state;
        std::lock_guard lock(s.mutex);
        if (!s.buffer.empty()) return s.pop();
        if (s.closed) return std::unexpected(closed_error());
        return std::unexpected(timed_out_error());
    }

    void close() {
        State& s = *m_state;
        std::lock_guard lock(s.mutex);
        if (s.closed) return;
        s.closed = true;
        s.senders.complete_all([](SendWaiter& w) {
            w.payload.reset();
            w.post({}, Result<void>(std::unexpected(closed_error())));
        });
        // Receivers only wait while the buffer is empty, so all of them are
        // done.
        s.receivers.complete_all([](ReceiveWaiter& w) { w.post({}, Result<T>(std::unexpected(closed_error()))); });
    }

    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

    std::size_t size() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->buffer.size();
    }

    std::size_t capacity() const noexcept { return m_state->capacity; }

private:
    struct State {
        explicit State(std::size_t capacity_) : capacity(capacity_) {}

        // With the mutex held and room in the buffer: hands the value to the
        // oldest waiting receiver, or buffers it.
        void accept(T value) {
            const bool handed = receivers.complete_first(
                [&](ReceiveWaiter& w) { w.post({}, Result<T>(std::move(value))); });
            if (!handed) buffer.push_back(std::move(value));
        }

        // With the mutex held and a value buffered: takes the oldest and lets
        // the oldest waiting sender into the room it leaves.
        Result<T> pop() {
            Result<T> value(std::move(buffer.front()));
            buffer.pop_front();
            senders.complete_first([&](SendWaiter& w) {
                buffer.push_back(std::move(*w.payload));
                w.payload.reset();
                w.post({}, Result<void>());
            });
            return value;
        }

        std::mutex mutex;
        const std::size_t capacity;
        bool closed = false;
        std::deque<T> buffer;
        detail::WaitQueue<SendWaiter> senders;       // only while the buffer is full
        detail::WaitQueue<ReceiveWaiter> receivers;  // only while the buffer is empty
    };

    boost::asio::awaitable<Result<void>> send_impl(T value, std::optional<Clock::time_point> deadline) {
        return detail::async_wait<SendWaiter>(
            std::optional<T>(std::move(value)),
            [state = m_state, deadline](const std::shared_ptr<SendWaiter>& waiter, boost::asio::cancellation_slot slot) {
                std::unique_lock lock(state->mutex);
                auto answer_now = [&](Result<void> result) {
                    waiter->payload.reset();
                    lock.unlock();
                    waiter->resume({}, std::move(result));
                };
                if (state->closed) return answer_now(std::unexpected(closed_error()));
                if (state->buffer.size() < state->capacity) {
                    state->accept(std::move(*waiter->payload));
                    return answer_now({});
                }
                if (deadline && *deadline <= Clock::now()) return answer_now(std::unexpected(timed_out_error()));
                auto expire = [](State& s, SendWaiter& w) {
                    s.senders.remove(w);
                    w.registry->claim(w, [&] {
                        w.payload.reset();
                        w.post({}, Result<void>(std::unexpected(timed_out_error())));
                    });
                };
                if (!detail::enroll_waiter(state, waiter, deadline, expire)) return;
                state->senders.push(waiter);
                detail::arm_cancellation(slot, state, waiter, [](State& s, SendWaiter& w) {
                    s.senders.remove(w);
                    w.registry->claim(w, [&] {
                        w.payload.reset();
                        w.post(detail::aborted(), Result<void>(std::unexpected(cancelled_error())));
                    });
                });
            });
    }

    boost::asio::awaitable<Result<T>> receive_impl(std::optional<Clock::time_point> deadline) {
        return detail::async_wait<ReceiveWaiter>(
            {}, [state = m_state, deadline](const std::shared_ptr<ReceiveWaiter>& waiter,
                                            boost::asio::cancellation_slot slot) {
                std::unique_lock lock(state->mutex);
                auto answer_now = [&](Result<T> result) {
                    lock.unlock();
                    waiter->resume({}, std::move(result));
                };
                if (!state->buffer.empty()) return answer_now(state->pop());
                if (state->closed) return answer_now(std::unexpected(closed_error()));
                if (deadline && *deadline <= Clock::now()) return answer_now(std::unexpected(timed_out_error()));
                auto expire = [](State& s, ReceiveWaiter& w) {
                    s.receivers.remove(w);
                    w.registry->claim(w, [&] { w.post({}, Result<T>(std::unexpected(timed_out_error()))); });
                };
                if (!detail::enroll_waiter(state, waiter, deadline, expire)) return;
                state->receivers.push(waiter);
                detail::arm_cancellation(slot, state, waiter, [](State& s, ReceiveWaiter& w) {
                    s.receivers.remove(w);
                    w.registry->claim(
                        w, [&] { w.post(detail::aborted(), Result<T>(std::unexpected(cancelled_error()))); });
                });
            });
    }

    std::shared_ptr<State> m_state;
};

}  // namespace platform::async
