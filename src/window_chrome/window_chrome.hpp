// The native half of the title bar that the application's pages draw
// themselves: the two page commands that drive the calling window, the check
// that the calling page may drive it, the window-state and history events
// the page listens to, the initialization script that carries the page half,
// the run-time permission for dashboards, and the gesture that resizes an
// undecorated window from its edges.
//
// The page half lives in ui/pages/window-chrome.js and window-chrome.css; the
// native side keeps no chrome state of its own and answers every request
// from the window as it is at that moment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::window_chrome {

inline constexpr std::string_view k_controls_unavailable = "Window controls are no longer available for this page.";
inline constexpr std::string_view k_document_changed = "The window document changed.";
inline constexpr std::string_view k_window_state_event = "zentrova:window-state";
inline constexpr std::string_view k_history_changed_event = "zentrova:window-history-changed";

// The "action" of window_chrome_request, in the order the page knows them.
enum class WindowAction { ready, native_frame, minimize, toggle_maximize, close, state };

// The action named by the page's JSON value, or the shell's invalid-argument
// sentence for "action" naming the six accepted values.
platform::Result<WindowAction> parse_window_action(const nlohmann::json& value);

struct WindowHistoryState {
    bool can_go_back = false;
    bool can_go_forward = false;
};

struct WindowChromeState {
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    std::optional<WindowHistoryState> history;  // only in the answer to "state"
};

// {"maximized", "fullscreen", "focused"[, "history": {"canGoBack", "canGoForward"}]}
nlohmann::ordered_json to_json(const WindowChromeState& state);

// --- the page script and its configuration ---

// The compiled-in texts of window-chrome.js and window-chrome.css.
const std::string& window_chrome_script();
const std::string& window_chrome_stylesheet();

// The object the page script is called with: "platform", "origin" (the
// document's ASCII origin), "base" (its path without trailing slashes),
// "waitForDashboard" and "css". Without a document URL, or with one that
// does not parse, "origin" and "base" are null and the script serves only
// the app's own pages; then "waitForDashboard" is false whatever `wait`.
nlohmann::ordered_json script_configuration(const std::optional<std::string>& document_url, bool wait,
                                            std::string_view css);

// "(" + window-chrome.js + ")(" + the configuration as JSON + ");"
std::string native_desktop_init_script(const std::optional<std::string>& document_url, bool wait_for_dashboard);

// --- the edge-resize gesture ---

inline constexpr int k_resize_border = 5;

// The window as a press on it finds it.
struct PressedWindow {
    bool decorated = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    int width = 0;
    int height = 0;
};

// The edge or corner within the resize border of a w×h window at (x, y),
// in window coordinates; nothing away from every edge.
std::optional<korvi::ResizeEdge> edge_at(double x, double y, int width, int height);
// The resize a primary press at (x, y) starts: nothing on a decorated,
// fixed-size, maximized or fullscreen window, else edge_at.
std::optional<korvi::ResizeEdge> resize_edge_for_press(const PressedWindow& window, double x, double y);
// A root coordinate as the window system takes it: clamped to 32 bits,
// not-a-number as 0. The shell converts the press's coordinates so when it
// starts the resize.
using korvi::root_coordinate;

// Posts the attachment of the gesture to the main thread; fails with the
// shell's text when the loop no longer takes work.
platform::Result<void> attach_edge_resize_gesture(const korvi::Window& window);

// --- commands and events ---

// Whether `url` is the document that owns window `label`. The Gateway
// windows answer for their documents; they lie above the window chrome, so
// the command dispatcher hands their answer in.
using WindowDocumentCheck = std::function<bool(std::string_view label, std::string_view url)>;

// Nothing when the calling page may drive its window: the window's own
// Gateway document, or the app page in window "main". Otherwise
// "Window controls are no longer available for this page.".
platform::Result<void> authorize_window_chrome(const korvi::AppHandle& app, const korvi::WebView& caller,
                                               const WindowDocumentCheck& owns_window);

// The window's state without "history", or the shell's error text.
platform::Result<WindowChromeState> read_window_chrome_state(const korvi::Window& window);

// The body of window_chrome_drag: a move drag that the window system takes over.
platform::Result<void> start_window_drag(const korvi::AppHandle& app, const korvi::WebView& caller,
                                         const WindowDocumentCheck& owns_window);

// Dispatches "zentrova:window-state" with the window's state into its web
// view; every failure is silent.
void emit_window_state(const korvi::Window& window);

// Main thread, from the idle callback that window events schedule: the
// window's state event, when the labelled window still exists.
void dispatch_window_state_on_idle(const korvi::AppHandle& app, std::string_view label);

// Lets the document's origin in the labelled window call the two commands.
// "Could not enable window controls: {}" with the shell's text on refusal.
platform::Result<void> enable_window_chrome(const korvi::AppHandle& app, std::string_view window_label,
                                            std::string_view document_url);

// Gives the web view's window its system frame back; a failure is dropped.
void enable_system_decorations(const korvi::WebView& view);

// Starts telling the page "zentrova:window-history-changed" whenever the
// view's address, title, loading state or history changes. Returns at once;
// a failure to connect is one line on standard error.
void observe_window_history(const korvi::WebView& view);

// The answer keeps the state's keys in their documented order.
platform::Result<nlohmann::ordered_json> window_chrome_request(const korvi::AppHandle& app,
                                                               const korvi::WebView& caller,
                                                               const nlohmann::json& action,
                                                               const WindowDocumentCheck& owns_window);
platform::Result<nlohmann::json> window_chrome_drag(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                    const WindowDocumentCheck& owns_window);

}  // namespace zentrova_desktop::window_chrome
