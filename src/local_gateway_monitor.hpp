// The local-Gateway monitor: one thread per navigation epoch of the main
// window while it shows the local Gateway.
#pragma once

#include <cstdint>

#include "cli_location.hpp"
#include "korvi/app.hpp"

namespace zentrova_desktop {

class DesktopState;

void start_local_gateway_monitor(DesktopState& state, const korvi::AppHandle& app, const cli_location::LocalCli& cli,
                                 std::uint64_t navigation_generation);

}  // namespace zentrova_desktop
