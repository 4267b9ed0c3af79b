// The connection's relay backlog: the events that the attempt's reader has
// taken out of the session and the relay has not yet handed on to Quick Chat.
// The relay never waits, so the backlog grows only while the attempt is held
// up; past its bound the oldest events give way, as they do in the session's
// own buffer, and are counted for the relay to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "gateway_client/frames.hpp"

namespace zentrova_desktop::relay_backlog {

inline constexpr std::size_t k_max_relay_events = 1024;

// Not synchronised: the attempt's inbox guards it.
class RelayBacklog {
public:
    explicit RelayBacklog(std::size_t max_events = k_max_relay_events);

    void push(gateway::Event event);

    struct Taken {
        std::deque<gateway::Event> events;
        // Events that gave way since the last take.
        std::uint64_t dropped = 0;
    };
    // Everything kept, oldest first; the backlog is empty afterwards.
    Taken take();

    std::size_t size() const noexcept { return m_events.size(); }

private:
    std::deque<gateway::Event> m_events;
    std::uint64_t m_dropped = 0;
    std::size_t m_max_events;
};

}  // namespace zentrova_desktop::relay_backlog
