// The "Gateways" submenu: a show item and a new-window item for every
// Gateway the desktop knows (the Primary Gateway first), the first nine with
// shortcuts, then "Manage Gateways…". Every submenu built is remembered in
// the registry's `gateway_menus` and refilled whenever the Gateways are
// published anew. Main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/services/tray.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_menu_id_prefix = "gateway-menu-";
inline constexpr std::string_view k_manage_item = "gateway-manage";
inline constexpr std::string_view k_focus_item_prefix = "gateway-focus:";
inline constexpr std::string_view k_new_item_prefix = "gateway-new:";
inline constexpr std::string_view k_manage_text = "Manage Gateways\u2026";

// The items for a snapshot ({"gateways": [...]}): per Gateway with a string
// "id" and "name", its show item and its new-window item; then a separator
// and the manager item. A Gateway without them still takes its position.
platform::Result<std::vector<korvi::MenuItemSpec>> gateway_menu_items(const nlohmann::json& snapshot);

// An empty submenu "Gateways" with a fresh id, for a menu to hold; the menu
// fills it with build_gateway_menus once it exists.
korvi::MenuItemSpec new_gateway_submenu();
// Fills the menu's submenu from the snapshot of "main" and remembers it for
// every later refresh. A submenu that could not be filled is not remembered.
platform::Result<void> build_gateway_menus(const korvi::AppHandle& app, const GatewayMenu& menu);
// Refills every remembered submenu; a failure is logged and the next one
// is still refilled.
void refresh_gateway_menus(const korvi::AppHandle& app);

// handle_gateway_menu_event (declared with the registry) answers whether an
// item id is one of these menus' and acts on it.

}  // namespace zentrova_desktop::gateway_windows
