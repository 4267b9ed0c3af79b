// The layer in which browser tabs lie over the dashboard: the main window's
// dashboard view wrapped in a GtkOverlay whose one overlay child is a
// pass-through GtkFixed, each tab view moved into that GtkFixed and given the
// rectangle the dashboard asked for, clipped to the window. A tab shows only
// while the main window shows the bridged, ready dashboard.
//
// `place_in_layout_container` works on any window built that way; Quick
// Chat's widget views use it with sentences of their own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_messages.hpp"
#include "platform/error.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkContainer GtkContainer;

namespace zentrova_desktop::native_browser_surface {

inline constexpr std::string_view k_overlay_name = "zentrova-dashboard-browser-overlay";
inline constexpr std::string_view k_no_layout_container = "The browser has no layout container.";
inline constexpr std::string_view k_layout_container_unavailable = "The browser layout container is unavailable.";

// The four sentences of a placement: the view has no parent; the parent is
// neither a fixed layout nor a box; the box holds no overlay; the overlay
// holds no fixed layout.
using PlacementSentences = std::array<std::string_view, 4>;
inline constexpr PlacementSentences k_browser_placement{
    k_no_layout_container,
    "The browser layout is unavailable.",
    "The browser surface is unavailable.",
    "The browser layout is unavailable.",
};

// A coordinate in whole pixels: halves rounded away from zero, NaN as 0,
// clamped to the signed 32-bit range.
int whole_pixels(double value);

// The part of `rect` inside a window of `width` by `height` logical pixels,
// or nothing when no part of it is.
std::optional<native_browser_messages::Rect> clip_to_window(const native_browser_messages::Rect& rect, double width,
                                                            double height);

// --- main thread ---

// Takes `widget` out of `from` and hands it to `put`, which gives it its new
// container, keeping it alive in between.
void move_widget(GtkWidget* widget, GtkContainer* from, const std::function<void(GtkWidget*)>& put);

// Moves `widget` from the box the shell made it in into the fixed layout of
// the box's first overlay (or keeps it in the fixed layout that holds it),
// and gives it the rectangle at whole pixels at once.
platform::Result<void> place_in_layout_container(GtkWidget* widget, const PlacementSentences& sentences, double x,
                                                 double y, double width, double height);

// Wraps the dashboard view in the layer; a view already wrapped is left as
// it is.
platform::Result<void> install_dashboard_browser_overlay(WebKitWebView* dashboard);
// Unwraps it again: each tab view goes back into the window's box, hidden,
// and so does the dashboard view; the layer goes. A view that is not inside
// the layer is left as it is.
void remove_dashboard_browser_overlay(WebKitWebView* dashboard);

// --- any thread ---

// The unwrapping for the window's own view, before its document is
// replaced: at once on the main thread, else posted without an answer.
void post_remove_dashboard_browser_overlay(const korvi::WebView& dashboard);

// Places, shows or hides every tab of `inner`, whose lock the caller holds
// for the whole run: each at the bounds of its latest presentation clipped to
// the main window, hidden when it has none or nothing of it is inside. The
// first failure ends the run.
boost::asio::awaitable<platform::Result<void>> sync_browser_surface_layout(korvi::AppHandle app,
                                                                          native_browser::NativeBrowserInner& inner);

}  // namespace zentrova_desktop::native_browser_surface
