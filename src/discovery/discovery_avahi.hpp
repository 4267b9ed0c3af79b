// The mDNS service browser on the Avahi client library (the system's
// avahi-daemon over the system bus).
#pragma once

#include <memory>

#include "discovery/discovery_state.hpp"

namespace zentrova_desktop::discovery_avahi {

platform::Result<std::unique_ptr<discovery_state::ServiceBrowser>> create_avahi_browser();

}  // namespace zentrova_desktop::discovery_avahi
