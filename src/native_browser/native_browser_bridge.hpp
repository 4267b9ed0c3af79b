// The bridge between the dashboard in window "main" and the desktop. The
// dashboard is a foreign origin: the bridge grants that origin, in window
// "main" only, the commands of the native browser, the device settings and
// the window chrome; gives each bridged document a fresh token carried by the
// adapter script that the page runs at document start; announces readiness
// only once the page shown is verified to be that document, then pushes the
// tab state and the device settings; and forgets the document, closing its
// tabs, when the window leaves it.
//
// Every script the bridge puts into a page runs only in the top-level frame,
// on the document's exact origin, and at or below its base path. Work that
// waits carries the bridge generation it started under and is dropped when a
// later load, enable or reset superseded it.
//
// Lock order: `task_lock`, then `fields` (briefly, never across a wait),
// then the native browser state's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop {
class DesktopState;
}
namespace zentrova_desktop::desktop_state {
struct NavigationState;
}
namespace zentrova_desktop::native_browser {
struct NativeBrowserInner;
}

namespace zentrova_desktop::native_browser_bridge {

inline constexpr std::string_view k_bridge_unavailable = "Native browser bridge is unavailable.";
inline constexpr std::string_view k_native_browser_unprepared = "Could not prepare the native browser.";
inline constexpr std::string_view k_remote_open_failed = "Could not open the remote Gateway. Try connecting again.";

// The dashboard document the bridge serves: the address it was enabled for
// (`url`, and `base`, the address its pages must lie within) and its token,
// a random version-4 UUID new for every document.
struct BridgedDocument {
    std::string url;
    std::string base;
    std::string token;
};

struct BridgeFields {
    std::optional<BridgedDocument> document;
    // The document's: ready once a verified load announced it, false again
    // whenever it starts loading.
    bool ready = false;
    // The document's generation: the bridge generation when it was enabled
    // or last started loading.
    std::uint64_t document_generation = 0;
    // Origins already granted their run-time capability in window "main";
    // they go with that window.
    std::set<std::string> granted_origins;
    // Only grows: an enable, a reset, and every start of a load move it on.
    std::uint64_t generation = 0;
    // The tabs of an earlier document have not been closed yet.
    bool tabs_stale = false;
};

class NativeBrowserBridgeState {
public:
    platform::Guarded<BridgeFields> fields{"native browser bridge"};
    // Runs the reset completion and the ready announcements one at a time.
    platform::async::AsyncSemaphore task_lock{1};
};

// What the bridge borrows from the layers above it, managed by the setup
// routine: the push of the device-settings report into window "main".
struct NativeBrowserBridgeHooks {
    std::function<void(const korvi::AppHandle& app)> push_device_settings;
};

// --- the bridged document ---

// Bridges the dashboard at `dashboard_url`: the init script for its document
// (the guarded adapter and the window chrome's script), or none when the
// bridge already serves that origin and path and `force` is false (query
// and fragment do not count).
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState& bridge,
                                                                   const korvi::AppHandle& app,
                                                                   const platform::url::Url& dashboard_url,
                                                                   bool force);
// Forgets the document whenever the main window's document changes; its
// tabs are closed unless a document came back meanwhile.
void reset_native_browser_bridge(NativeBrowserBridgeState& bridge, const korvi::AppHandle& app);
// Main thread, for each page-load event of window "main": `started` marks a
// load's start (WebKit's commit), false asks for the ready announcement of
// the page shown. `token` is the bridge's token read when the page was set
// up; an event of another document's page changes nothing.
void native_browser_page_loaded(korvi::WebView& webview, bool started, const std::optional<std::string>& token);
// Window `label` is gone, and the run-time grants it held with it.
void forget_native_browser_window(NativeBrowserBridgeState& bridge, std::string_view label);

// Main thread, with the navigation lock held: loads the recorded dashboard
// into window "main" with the bridge enabled for it. False when the registry
// said not to load it now; when the load fails, the window shows the
// connection settings and the bridge is reset.
platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const platform::url::Url& dashboard_url,
                                              std::uint64_t generation, desktop_state::NavigationState& navigation,
                                              DesktopState& state);

// --- scripts ---

// `script` wrapped in the guard for `url`'s origin and base.
std::string native_browser_guard_script(const platform::url::Url& url, std::string_view script);

enum class TokenScriptKind { state, device_settings };
// The guarded script that hands `payload` (JSON text) to the bridged
// document holding its token: the tab state, or the device settings through
// the page's acceptor. None before the document is ready.
std::optional<std::string> native_browser_token_scripts(NativeBrowserBridgeState& bridge, std::string_view payload,
                                                        TokenScriptKind kind);
// With the state lock held: the next revision and every tab, to the page.
void publish_native_browser_state(native_browser::NativeBrowserInner& inner, const korvi::AppHandle& app);

// Closes every tab and publishes the empty list (takes the state lock).
boost::asio::awaitable<void> close_native_browser_tabs(korvi::AppHandle app);

// --- checks ---

// Window "main" shows the bridged, ready document of that generation.
bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t generation);
// `webview` is window "main"'s and shows the bridged, ready document.
bool native_browser_view_is_current(const korvi::AppHandle& app, const korvi::WebView& webview);
// The bridged document's token; none when none is bridged or the lock is
// unusable.
std::optional<std::string> is_tracked_bridge_webview(NativeBrowserBridgeState& bridge);

// The bridged document, when `caller` is window "main"'s view, showing an
// address within it, and `token` is its token, and it is ready.
struct DocumentAuthority {
    BridgedDocument document;
    std::uint64_t generation = 0;
};
std::optional<DocumentAuthority> authorize_bridged_document(NativeBrowserBridgeState& bridge,
                                                            const korvi::WebView& caller, std::string_view token);

}  // namespace zentrova_desktop::native_browser_bridge
