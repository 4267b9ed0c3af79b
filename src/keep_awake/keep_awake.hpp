// Keep-awake and the logind sleep bridge, as the application core reaches
// them. Until they land, the computer's idle sleep is left alone.
#pragma once

#include <memory>
#include <string>

#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::keep_awake {

class KeepAwake {};

// What the keep-awake worker reports after each step, for the tray's item.
struct KeepAwakeStatus {
    enum class Message { store_failed = 0, inhibit_failed = 1, none = 2 };
    Message message_kind = Message::none;
    std::string message;
    bool preference_on = false;
    bool inhibition_held = false;
};

platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                              const korvi::AppHandle& app);
void stop_keep_awake(KeepAwake& keep_awake);
void shutdown_keep_awake(KeepAwake& keep_awake);
platform::Result<void> toggle_keep_awake(KeepAwake& keep_awake);

}  // namespace zentrova_desktop::keep_awake

namespace zentrova_desktop::sleep_bridge {

class SleepBridge {};

std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle& app);
void stop_sleep_bridge(SleepBridge& bridge);

}  // namespace zentrova_desktop::sleep_bridge
