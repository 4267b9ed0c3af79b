/*
 * Keeps events in arrival order beside a parallel queue of their sizes, so that push can make room
 * at the front without measuring an event twice; take empties both and hands over the drop count.
 */
#include "connection/relay_backlog.hpp"

#include <algorithm>
#include <utility>

namespace zentrova_desktop::relay_backlog {

RelayBacklog::RelayBacklog(std::size_t max_bytes, std::size_t max_events)
    : m_max_bytes(std::max<std::size_t>(max_bytes, 1)), m_max_events(std::max<std::size_t>(max_events, 1)) {}

void RelayBacklog::push(gateway::Event event) {
    const std::size_t held = gateway::event_held_bytes(event);
    if (held > m_max_bytes) {
        ++m_dropped;
        return;
    }
    // With a cap of 100 bytes and events of 40 and 50 held, a 30-byte one evicts the 40 and leaves
    // 80.
    while (!m_events.empty() && (m_events.size() >= m_max_events || m_held_bytes + held > m_max_bytes)) {
        m_held_bytes -= std::min(m_held_bytes, m_held.front());
        m_events.pop_front();
        m_held.pop_front();
        ++m_dropped;
    }
    m_events.push_back(std::move(event));
    m_held.push_back(held);
    m_held_bytes += held;
}

RelayBacklog::Taken RelayBacklog::take() {
    Taken taken;
    taken.events.swap(m_events);
    m_held.clear();
    m_held_bytes = 0;
    taken.dropped = std::exchange(m_dropped, 0);
    return taken;
}

}  // namespace zentrova_desktop::relay_backlog
