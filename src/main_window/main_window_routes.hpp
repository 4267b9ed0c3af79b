// The dashboard routes the desktop opens in window "main": the settings
// panels that a dashboard's device-settings request asks for, and the
// open-dashboard step of the tray, deep links and the Gateways menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::main_window_routes {

inline constexpr std::string_view k_gateway_url_invalid = "The Gateway URL is invalid.";
inline constexpr std::string_view k_panel_unsupported = "This panel is not supported by Zentrova-Korvi.";
inline constexpr std::string_view k_settings_document_changed = "The desktop settings document changed.";
inline constexpr std::string_view k_settings_main_unavailable = "Main window unavailable.";

// The "gateways" panel has no dashboard route: the Gateways manager window
// shows it instead.
struct OpenGatewaysManager {};
using SettingsRoute = std::variant<platform::url::Url, OpenGatewaysManager>;

// The route of a settings panel on the dashboard at `base`: "ai-setup" and
// "permissions" lose the base's query and fragment and append their segments;
// names are compared exactly. Any thread.
platform::Result<SettingsRoute> open_settings_route(std::string_view base, std::string_view panel);

// Main thread: a dashboard's device-settings "open" request for `panel`,
// made by the bridged document that holds `token`. The answer goes through
// `reply`.
void open_device_settings_panel(const korvi::AppHandle& app, std::string_view token, std::string_view panel,
                                platform::async::OneShotSender<platform::Result<void>> reply);

// Main thread: whether window "main" already shows a page of its own that
// the dashboard must not replace: true while quitting, when the registry
// reloaded the main window's Gateway document, or when a remote Gateway
// retains the window.
platform::Result<bool> main_window_has_own_document(DesktopState& state, const korvi::AppHandle& app);

// Main thread: the body that open_dashboard posts. Back from the connection
// settings if they are open, else keep the main window's own document, else
// queue a select operation; the main window is raised in every case. Answers
// the error sentence it reported to the user, if any.
std::optional<std::string> run_open_dashboard_step(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::main_window_routes
