// Showing a Gateway in a window: a new window of its own, the window that
// already shows (or is loading) it, or the asking page's own window. The
// main thread decides which window and whether anything must load, and
// begins that window's document; the document then loads as any other. A
// window made for the request that never receives a document is closed
// again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_gateway_unavailable = "That Gateway is no longer available.";
inline constexpr std::string_view k_saved_id_prefix = "manual-";
inline constexpr std::string_view k_too_many_windows =
    "Too many Gateway windows are open. Close some of them, then try again.";
// The Gateway windows that requests may have open at once. Every one has a
// web view with a web process of its own (some 100 MB), and each of those is
// a client of the X server, whose 256 clients by default the whole desktop
// shares; nobody opens this many by hand.
inline constexpr std::size_t k_max_gateway_windows = 32;

struct GatewayWindowTarget {
    enum class Kind { NewWindow, FocusOrNew, InWindow };
    Kind kind = Kind::NewWindow;
    // InWindow: the window, and whether the Gateway becomes the selected one
    // once its page is ready (false: a reconnect of the window).
    std::string label;
    bool select = false;
};

// What the main thread decided: the window, the document to load in it
// (none: nothing to load) and whether this request made the window.
struct OpenedWindow {
    std::string label;
    std::optional<WindowDocument> document;
    bool created = false;
};

enum class Retarget { Underway, Shown, NeedsDocument };

// A task of the run time; `caller` is the asking page, whose document and
// token the new document depends on.
boost::asio::awaitable<platform::Result<void>> open_gateway_window(korvi::AppHandle app, std::string gateway_id,
                                                                   std::optional<SourcePage> caller,
                                                                   GatewayWindowTarget target);
// For a menu: starts the open and shows its failure in "main".
void spawn_gateway_menu_open(const korvi::AppHandle& app, std::string gateway_id, GatewayWindowTarget::Kind kind);

// Main thread.
platform::Result<OpenedWindow> show_gateway_window(const korvi::AppHandle& app, const std::string& gateway_id,
                                                   const std::optional<SourcePage>& caller,
                                                   const GatewayWindowTarget& target);
void close_empty_gateway_window(const korvi::AppHandle& app, std::string_view label);

// With the registry lock held.
Retarget retarget_gateway_window(GatewayWindowsState& state, std::string_view label, std::string_view gateway_id,
                                 bool reconnect, bool select);
void commit_window_selection(GatewayWindowsState& state, const WindowDocument& ticket, bool select);
std::optional<std::string> find_gateway_window(const GatewayWindowsState& state, std::string_view gateway_id);

// With the registry lock held. Nothing will show the entry's window while
// it stays off screen: it was made hidden for a request, it holds no pending
// document, and neither its document's selection stamp nor its recovery's
// is the current one (only a later request could stamp it again).
bool nothing_will_show(const GatewayWindowsState& state, const WindowEntry& entry);
// With the registry lock held. The window that the page's "open-window" made
// for the Gateway and that is still loading it, stamped as the latest
// selection, as the new window it stands for would be.
std::optional<std::string> reuse_opened_window(GatewayWindowsState& state, const SourcePage& caller,
                                               std::string_view gateway_id);
// Main thread. The window exists and is not on screen.
bool window_is_off_screen(const korvi::AppHandle& app, std::string_view label);
// Main thread. Every window off screen that nothing will show is closed, its
// tunnel reaped, as a window that never received its document is.
void close_windows_nothing_will_show(const korvi::AppHandle& app, GatewayWindows& windows);

// Main thread; takes the registry lock itself. The window's page still
// holds the token its document was granted and stays within its base.
bool window_page_is_live(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
// The selection stamp moves on and the store's selection becomes the saved
// Gateway (none: no saved one), written off the main thread; a refusal is
// a Gateway notice in window `label`.
platform::Result<void> apply_gateway_selection(GatewayWindows& windows, const korvi::AppHandle& app,
                                               std::string_view label, const std::optional<std::string>& saved_id);

}  // namespace zentrova_desktop::gateway_windows
