// Keep-awake and the sleep bridge before they land: nothing is inhibited
// and nothing listens to logind.
#include "keep_awake/keep_awake.hpp"

namespace zentrova_desktop::keep_awake {

platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore>,
                                                              const korvi::AppHandle&) {
    return std::make_shared<KeepAwake>();
}

void stop_keep_awake(KeepAwake&) {}
void shutdown_keep_awake(KeepAwake&) {}

platform::Result<void> toggle_keep_awake(KeepAwake&) { return platform::fail("Idle-sleep control is unavailable."); }

}  // namespace zentrova_desktop::keep_awake

namespace zentrova_desktop::sleep_bridge {

std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle&) { return std::make_shared<SleepBridge>(); }
void stop_sleep_bridge(SleepBridge&) {}

}  // namespace zentrova_desktop::sleep_bridge
