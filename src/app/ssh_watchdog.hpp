// The SSH tunnel watchdog: a plain thread that notices when the installed
// tunnel's child ends and queues its reopening.
#pragma once

#include <memory>

#include "korvi/app.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::ssh_watchdog {

// Runs until quitting: watches the installed SSH tunnel's child.
void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle app);

}  // namespace zentrova_desktop::ssh_watchdog
