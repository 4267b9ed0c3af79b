// The one list of the Gateways the desktop knows, as pages and menus see it:
// the Primary Gateway first, then the saved Gateways in the store's order,
// then the discovered Gateways opened in a window, with the Gateway that one
// window shows marked as current.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_windows.hpp"

namespace zentrova_desktop::gateway_windows {

// {"currentId": ..., "gateways": [...]}. Never fails: a store error leaves
// the saved Gateways out, a poisoned registry gives the Primary-less
// minimum. Reads the store (blocking) before it takes the registry lock.
nlohmann::json native_gateways_snapshot(GatewayWindows& windows, std::string_view label);
// The same from the store's last known registry, without touching the
// credential store: for the main thread, which must not block on it.
nlohmann::json cached_native_gateways_snapshot(GatewayWindows& windows, std::string_view label);

}  // namespace zentrova_desktop::gateway_windows
