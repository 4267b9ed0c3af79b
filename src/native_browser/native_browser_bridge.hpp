// The native browser's bridge into the dashboard: the bridged document of
// window "main" with its token, generation and ready flag, and what the main
// window's loads tell it. Until the native browser lands, no dashboard
// document is ever bridged, and a dashboard loads as a plain Gateway page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop {
class DesktopState;
}
namespace zentrova_desktop::desktop_state {
struct NavigationState;
}

namespace zentrova_desktop::native_browser_bridge {

struct BridgedDocument {
    std::string url;
    std::string base;
    std::string token;
};

struct BridgeFields {
    std::optional<BridgedDocument> document;
    bool ready = false;
    std::uint64_t document_generation = 0;
    // The dashboard origins granted their runtime capability in window
    // "main": one grant per origin, however often it is enabled.
    std::set<std::string> granted_origins;
};

class NativeBrowserBridgeState {
public:
    platform::Guarded<BridgeFields> fields{"native browser bridge"};
};

void native_browser_page_loaded(const korvi::AppHandle& app, bool started, const std::optional<std::string>& url);
bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t document_generation);
// Main thread: forgets the bridged document before the main window loads a
// page of its own.
void reset_native_browser_bridge(NativeBrowserBridgeState& bridge, const korvi::AppHandle& app);
// Main thread, with the navigation lock held: loads the recorded dashboard
// into window "main" with the bridge enabled for it. False when the registry
// said not to load it now.
platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const platform::url::Url& dashboard_url,
                                              std::uint64_t generation, desktop_state::NavigationState& navigation,
                                              DesktopState& state);

}  // namespace zentrova_desktop::native_browser_bridge

namespace zentrova_desktop::native_browser_bridge {

// Enables the bridge for the dashboard document at `dashboard_url` in window
// "main": its origin may call the bridge's commands, the window chrome's
// among them, and the adapter script to inject with its next load carries
// the window chrome's script for the dashboard. Answers none when the bridge
// already serves that document, and "Native browser bridge is unavailable."
// when its lock is unusable. An origin the shell refuses the grant keeps the
// system frame: its adapter carries no chrome, and the refusal is one line on
// standard error.
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState& bridge,
                                                                   const korvi::AppHandle& app,
                                                                   const platform::url::Url& dashboard_url);

}  // namespace zentrova_desktop::native_browser_bridge

namespace zentrova_desktop::native_browser_bridge {

// The URL of the document the bridge tracks; nothing when it tracks none or
// its lock is unusable.
std::optional<std::string> is_tracked_bridge_webview(NativeBrowserBridgeState& bridge);

// Main thread, on the start of a remote dashboard load into window "main":
// the bridge sees the load, then `on_idle` runs once from the main loop at
// the application's idle priority, after the loop's more urgent work.
void on_main_window_remote_load_started(const korvi::AppHandle& app, const std::string& url,
                                        std::function<void()> on_idle);

}  // namespace zentrova_desktop::native_browser_bridge
