// The mDNS service browser on the Avahi client library (the system's
// avahi-daemon over the system bus).
#pragma once

#include <functional>
#include <memory>

#include "discovery/discovery_state.hpp"

namespace zentrova_desktop::discovery_avahi {

platform::Result<std::unique_ptr<discovery_state::ServiceBrowser>> create_avahi_browser();

// Whether avahi-daemon owns its name on the system bus, as a watch of the
// name last saw it; the watch's notices arrive on the GLib context that is
// the thread-default one where it is made. Absent is known only once the
// watch has answered, and a system bus that cannot be reached is absent.
class AvahiPresence {
public:
    // Starts the watch through `run_there`, which runs a task on the thread
    // of the context the notices should arrive on and waits for it.
    static std::shared_ptr<AvahiPresence> watch(const std::function<void(std::function<void()>)>& run_there);
    ~AvahiPresence();
    AvahiPresence(const AvahiPresence&) = delete;
    AvahiPresence& operator=(const AvahiPresence&) = delete;

    bool known_absent() const noexcept;

    struct Seen;

private:
    AvahiPresence() = default;
    std::shared_ptr<Seen> m_seen;
    unsigned m_watch = 0;
};

}  // namespace zentrova_desktop::discovery_avahi
