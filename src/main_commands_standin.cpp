// Until the local-Gateway monitor lands, no monitor runs.
#include "main_commands.hpp"

#include "desktop_state.hpp"
#include "local_gateway_monitor.hpp"

namespace zentrova_desktop {

void start_local_gateway_monitor(DesktopState&, const korvi::AppHandle&, const cli_location::LocalCli&,
                                 std::uint64_t) {}

}  // namespace zentrova_desktop
