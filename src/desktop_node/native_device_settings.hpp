// The device settings of this computer as the bridged dashboard in window
// "main" shows them: one report built afresh from the desktop node's state,
// answered to the page's requests and pushed into it after every change.
// The page keeps only the report with the highest revision.
//
// A request that waits (for the desktop sharing switch, the main thread or
// the Chrome setup worker) waits on the run time, holding no thread, and
// waits its turn: one request of its kind under way, a few more waiting
// behind it, and the page told to try again beyond those. A dashboard can
// post requests far faster than they finish (a Chrome setup runs the CLI up
// to three times, for a minute each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_runtime.hpp"
#include "desktop_node/desktop_node.hpp"
#include "korvi/app.hpp"
#include "native_browser/chrome_setup.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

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

// What the bridged document in window "main" is while a request is served.
struct DesktopDocumentAuthority {
    platform::url::Url base;
    std::string token;
    std::uint64_t document_generation = 0;
    bool ready = true;
};

// The current bridged document, when `webview` is window "main", shows an
// address within its base, and `token` is its token; the document must be
// ready. Never fails otherwise and changes nothing.
std::optional<DesktopDocumentAuthority> desktop_document_authority(
    native_browser_bridge::NativeBrowserBridgeState& bridge, const korvi::WebView& webview, std::string_view token);

using ChromeSetupAction = chrome_setup::ChromeSetupAction;

// The "chrome-extension-setup" message: {"type", "action"} and nothing else;
// the action as a string, or an object of one member named after it whose
// value is null or an empty object.
platform::Result<ChromeSetupAction> read_device_settings_request(const nlohmann::json& message);

// How many requests of one kind may wait behind the one under way, and what
// the page hears beyond them.
inline constexpr std::size_t k_waiting_requests = 4;
inline constexpr std::string_view k_setups_waiting =
    "Chrome setup is still busy with earlier requests. Try again when they have finished.";
inline constexpr std::string_view k_sharing_changes_waiting =
    "Desktop sharing is still being changed by earlier requests. Try again when they have finished.";
inline constexpr std::string_view k_panels_waiting =
    "Zentrova is still opening earlier panels. Try again when they have opened.";

// The steps of the request that live above this folder, which the
// application supplies (managed). The desktop sharing step blocks (it runs
// on the blocking pool); "open" runs on the main thread and answers through
// its sender.
struct DeviceSettingsHooks {
    std::function<platform::Result<void>(const korvi::AppHandle&, std::uint64_t document_generation, bool enabled)>
        apply_desktop_sharing;
    std::function<void(const korvi::AppHandle&, std::string token, std::string panel,
                       platform::async::OneShotSender<platform::Result<void>>)>
        open_panel;
};

// The bridged dashboard's device-settings request, as a command body (on
// the blocking pool): the answer at once, or the wait for it, which the
// dispatcher awaits on the run time.
app_runtime::CommandAnswer<nlohmann::ordered_json> native_device_settings_request(const korvi::AppHandle& app,
                                                                                  const korvi::WebView& webview,
                                                                                  const nlohmann::json& message,
                                                                                  std::string_view token);

}  // namespace zentrova_desktop::native_device_settings
