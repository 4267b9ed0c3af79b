// The service's command surface: 18 commands that pages address to the
// service "notifications". On the desktop they show and close notifications,
// keep a registry of page channels by event name, answer the permission
// queries with fixed grants, and refuse what the desktop back end does not
// support.
#pragma once

#include <array>
#include <string_view>

#include "korvi/command.hpp"
#include "platform/error.hpp"

namespace korvi_plugin_notifications {

inline constexpr std::array<std::string_view, 18> k_command_names = {
    "notify", "cancel", "get_active", "remove_all", "cancel_all", "get_pending", "remove_active",
    "list_channels", "create_channel", "delete_channel", "remove_listener", "register_listener",
    "request_permission", "is_permission_granted", "register_action_types", "set_click_listener_active",
    "register_for_push_notifications", "unregister_for_push_notifications",
};

// Matches the name exactly (letter case counts), reads the arguments and
// runs the command; the answer goes to the call's resolver. False for a name
// that is no command: the call is left to the shell.
bool dispatch_notifications_command(korvi::Invoke& call);

// The per-process registry of page channels by event name. The service's
// setup creates it; register_listener creates it when it is missing.
void init_listener_registry();
// How many channels are registered for the event (tests look here).
std::size_t registered_listeners(std::string_view event);

}  // namespace korvi_plugin_notifications
