// The logind sleep bridge as the application core reaches it. Until it
// lands, nothing listens to logind (sleep_bridge_standin.cpp).
#pragma once

#include <memory>

#include "korvi/app.hpp"

namespace zentrova_desktop::sleep_bridge {

class SleepBridge {};

std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle& app);
void stop_sleep_bridge(SleepBridge& bridge);

}  // namespace zentrova_desktop::sleep_bridge
