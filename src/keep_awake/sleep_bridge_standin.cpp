// The sleep bridge before it lands: nothing listens to logind.
#include "keep_awake/sleep_bridge.hpp"

namespace zentrova_desktop::sleep_bridge {

std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle&) { return std::make_shared<SleepBridge>(); }
void stop_sleep_bridge(SleepBridge&) {}

}  // namespace zentrova_desktop::sleep_bridge
