// Until the SSH watchdog and the local-Gateway monitor land, the watchdog
// only waits for the quit and no monitor runs.
#include "main_commands.hpp"

#include <chrono>
#include <thread>

#include "desktop_state.hpp"
#include "local_gateway_monitor.hpp"

namespace zentrova_desktop {

void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle) {
    while (!state->quitting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void start_local_gateway_monitor(DesktopState&, const korvi::AppHandle&, const cli_location::LocalCli&,
                                 std::uint64_t) {}

}  // namespace zentrova_desktop
