// The connection's relay backlog: the events that the attempt's reader has
// taken out of the session and the relay has not yet handed on to Quick Chat.
// The relay never waits, so the backlog grows only while the attempt is held
// up. It is bounded as the session's own buffer is, by a count and by what
// its events hold on the heap (gateway::event_held_bytes): past either the
// oldest events give way, and an event that would hold more than the byte cap
// by itself is not kept. Both are counted for the relay to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "gateway_client/frames.hpp"
#include "gateway_client/session.hpp"

namespace zentrova_desktop::relay_backlog {

inline constexpr std::size_t k_max_relay_events = 1024;

// Not synchronised: the attempt's inbox guards it.
class RelayBacklog {
public:
    // The byte cap is at most the session's own, so that the backlog keeps
    // no more than the session would have kept in its place.
    explicit RelayBacklog(std::size_t max_bytes = gateway::SessionSettings{}.max_buffered_event_bytes,
                          std::size_t max_events = k_max_relay_events);

    void push(gateway::Event event);

    struct Taken {
        std::deque<gateway::Event> events;
        // Events that gave way or were too large to keep since the last take.
        std::uint64_t dropped = 0;
    };
    // Everything kept, oldest first; the backlog is empty afterwards.
    Taken take();

    std::size_t size() const noexcept { return m_events.size(); }
    // What the kept events hold, as the byte cap counts it.
    std::size_t held_bytes() const noexcept { return m_held_bytes; }

private:
    std::deque<gateway::Event> m_events;
    // What each kept event holds, in the same order.
    std::deque<std::size_t> m_held;
    std::size_t m_held_bytes = 0;
    std::uint64_t m_dropped = 0;
    std::size_t m_max_bytes;
    std::size_t m_max_events;
};

}  // namespace zentrova_desktop::relay_backlog
