// The device settings of this computer as the bridged dashboard in window
// "main" shows them: one report built afresh from the desktop node's state,
// answered to the page's requests and pushed into it after every change.
// The page keeps only the report with the highest revision.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_node.hpp"
#include "korvi/app.hpp"
#include "native_browser/native_browser_bridge.hpp"

namespace zentrova_desktop::native_device_settings {

// Member order as the page reads it; none before the node is managed.
std::optional<nlohmann::ordered_json> native_device_settings_report(const korvi::AppHandle& app);
nlohmann::ordered_json device_settings_report(const desktop_node::DesktopNodeSnapshot& snapshot);
// Silent on every failure.
void push_native_device_settings(const korvi::AppHandle& app);

// The bridge's device-settings script for the report's JSON text: it runs
// only in the top window of the bridged document (its origin, at or below
// its base path) that holds the bridge's token. None without a bridged
// document that is ready, or when the bridge's lock is unusable.
std::optional<std::string> device_settings_script(native_browser_bridge::NativeBrowserBridgeState& bridge,
                                                  const std::string& report_json);

}  // namespace zentrova_desktop::native_device_settings
