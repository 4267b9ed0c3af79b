// Goodbyes owed to peers before a run time stops, such as a WebSocket's close
// frame: a peer that only sees its connection drop cannot tell a quit from a
// crash. Whatever owes one registers a step with its executor's context; the
// run time, before it stops its threads, starts every step registered then
// and waits a bounded time for them to finish. A context that nobody shuts
// down this way (a test's own io_context) never runs the steps.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform::async {

class Farewells {
public:
    // Starts the goodbye without waiting for it, and calls `done` (on any
    // thread, at most once counts) when it is over.
    using Step = std::function<void(std::function<void()> done)>;

    // Keeps a step registered while it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : m_owner(std::move(other.m_owner)), m_id(other.m_id) {
            other.m_owner.reset();
        }
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset() noexcept;

    private:
        friend class Farewells;
        Registration(std::weak_ptr<Farewells> owner, std::uint64_t id) : m_owner(std::move(owner)), m_id(id) {}
        std::weak_ptr<Farewells> m_owner;
        std::uint64_t m_id = 0;
    };

    // Those of the executor's execution context.
    static std::shared_ptr<Farewells> of(const boost::asio::any_io_executor& executor);

    Registration add(Step step);

    // Starts every registered step and waits until each has called `done`
    // or `limit` has passed; true when all were done in time. Blocks, so it
    // must not run on a thread of the context (the steps need those).
    bool say_all(std::chrono::steady_clock::duration limit);

    std::size_t registered() const;

private:
    void remove(std::uint64_t id) noexcept;

    mutable std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Step> m_steps;
    std::weak_ptr<Farewells> m_self;
};

}  // namespace platform::async
