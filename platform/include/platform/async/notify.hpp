// A wake-all notification that stores nothing: notify_all() wakes the waiters
// registered at that moment and no later ones. To wait for a condition without
// losing a wake-up, take a ticket first, then check the condition, then wait
// on the ticket: a notify_all() that falls between the ticket and the wait
// still wakes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::async {

class Notify {
public:
    using Ticket = std::uint64_t;

    Notify();
    // Coroutines still waiting see operation_aborted.
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Marks "now": a wait on this ticket ends at the first notify_all() after
    // this call, even one that came before the wait started.
    Ticket ticket() const;

    void notify_all();
    // As notify_all(), for a caller that holds no lock of its own and may be
    // re-entered: the waiters whose context this thread is running resume
    // before it returns (nested a few levels at most), the others are posted.
    void notify_all_inline();

    boost::asio::awaitable<void> wait(Ticket ticket);
    // Waits for the next notify_all() after the wait has started.
    boost::asio::awaitable<void> wait();

    // Coroutines waiting right now: the next notify_all() wakes them all.
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform::async
