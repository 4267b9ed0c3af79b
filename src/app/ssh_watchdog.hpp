// The SSH tunnel watchdog: a plain thread that notices when the installed
// tunnel's child ends and queues its reopening.
#pragma once

#include <memory>
#include <string_view>

#include "korvi/app.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::ssh_watchdog {

inline constexpr std::string_view k_thread_name = "zentrova-ssh-watchdog";

// Runs until quitting: watches the installed SSH tunnel's child. Sleeps while
// no tunnel child is installed; the tunnel state's closing ends it.
void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle app);

// Runs watch_ssh_tunnel on a detached thread of its own; a thread that cannot
// start is fatal.
void start_ssh_watchdog(std::shared_ptr<DesktopState> state, korvi::AppHandle app);

}  // namespace zentrova_desktop::ssh_watchdog
