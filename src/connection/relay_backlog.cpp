#include "connection/relay_backlog.hpp"

#include <algorithm>
#include <utility>

namespace zentrova_desktop::relay_backlog {

RelayBacklog::RelayBacklog(std::size_t max_events) : m_max_events(std::max<std::size_t>(max_events, 1)) {}

void RelayBacklog::push(gateway::Event event) {
    if (m_events.size() >= m_max_events) {
        m_events.pop_front();
        ++m_dropped;
    }
    m_events.push_back(std::move(event));
}

RelayBacklog::Taken RelayBacklog::take() {
    Taken taken;
    taken.events.swap(m_events);
    taken.dropped = std::exchange(m_dropped, 0);
    return taken;
}

}  // namespace zentrova_desktop::relay_backlog
