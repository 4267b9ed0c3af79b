// An async counting semaphore. A permit is an object: it goes back to the pool
// when it is destroyed or released, so it can travel with the work it allows.
// Waiters are served first come, first served; a released permit goes straight
// to the oldest waiter. close() fails every waiter and every later acquire
// with "closed"; permits already handed out stay valid.
#pragma once

#include <platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace platform::async {

class AsyncSemaphore {
public:
    struct State;

    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        // Gives the permit back now; a no-op on an empty permit.
        void release() noexcept;
        bool valid() const noexcept { return m_state != nullptr; }

    private:
        friend struct AsyncSemaphore::State;
        explicit Permit(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    explicit AsyncSemaphore(std::size_t permits);
    // Closes: waiters still pending get "closed".
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Answers a permit, or "closed".
    boost::asio::awaitable<Result<Permit>> acquire();
    // Answers a permit, "closed", or "timed out" once the deadline passes.
    boost::asio::awaitable<Result<Permit>> acquire_until(std::chrono::steady_clock::time_point deadline);
    boost::asio::awaitable<Result<Permit>> acquire_for(std::chrono::steady_clock::duration limit);
    // Never waits, and never hops through the executor: a permit when one is
    // in the pool and nobody is queued for it (so that it cannot overtake a
    // waiter), otherwise nothing; "closed" once closed.
    Result<std::optional<Permit>> try_acquire();

    // Adds permits to the pool (handing them to waiters first).
    void release(std::size_t count = 1);

    void close();
    bool is_closed() const;
    // Permits in the pool right now.
    std::size_t available() const;
    // Coroutines waiting for a permit right now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform::async
