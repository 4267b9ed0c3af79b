/*
 * Lays browser tab views over the dashboard in the main GTK window and keeps them where the page
 * asks for them. Installing the overlay moves the dashboard from its box into an overlay with a
 * fixed layer on top; a tab view is moved from that box into the layer when it is first placed,
 * and removal brings the views back to the box. The layout coroutine reads the window size, clips
 * each tab's rectangle to it, then places the view and shows or hides it. Widget work belongs on
 * the main thread, so the coroutines post it there and await each step.
 */
#include "native_browser/native_browser_surface.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/windows.hpp"
#include "korvi/main_thread_reply.hpp"
#include "korvi/window.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_dispatch.hpp"

namespace zentrova_desktop::native_browser_surface {

namespace {

using native_browser_messages::Rect;

platform::Result<void> fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }

// Looks at direct children only and gives null when none fits. The returned widget is borrowed
// from its container. GTK hands out a fresh list whose cells the caller must free, so the loop
// breaks instead of returning and both outcomes reach g_list_free.
template <class Want>
GtkWidget* first_child(GtkContainer* container, Want want) {
    GList* children = gtk_container_get_children(container);
    GtkWidget* found = nullptr;
    for (GList* item = children; item; item = item->next) {
        if (want(GTK_WIDGET(item->data))) {
            found = GTK_WIDGET(item->data);
            break;
        }
    }
    g_list_free(children);
    return found;
}

// Expand and fill are both set, so the widget takes its share of the box's spare room, and all of
// it when it is the only visible child.
void pack_into_box(GtkWidget* widget, GtkBox* box) { gtk_box_pack_start(box, widget, TRUE, TRUE, 0); }

struct LogicalSize {
    double width = 0;
    double height = 0;
};

// The main window's inner size in logical pixels. GTK 3 reports window sizes
// in logical pixels already; the scale factor is what turns the device's
// pixels into them.
platform::Result<LogicalSize> logical_window_size(const korvi::Window& window) {
    GtkWindow* gtk = window.gtk_window();
    // An error rather than a size of 0 by 0, which would clip every tab away and hide it.
    if (!gtk) return platform::fail("window not found");
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk, &width, &height);
    return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
}

boost::asio::awaitable<platform::Result<LogicalSize>> read_logical_size(korvi::AppHandle app, korvi::Window window) {
    // The window handle is copied into the work, which runs on the main thread. As with a
    // snapshot, the reply has two layers: whether an answer came, and the size or error that
    // logical_window_size returned.
    auto posted = app.main_thread().post_for_reply([window] { return logical_window_size(window); });
    if (!posted) co_return platform::fail(std::string(native_browser_dispatch::k_post_refused));
    auto reply = co_await native_browser_dispatch::await_main_thread_reply(app, std::move(*posted));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(*reply);
}

// Hiding leaves the view in its container with its page loaded. Repeating the state a view is
// already in changes nothing, so each layout can ask again.
boost::asio::awaitable<platform::Result<void>> set_visible(korvi::WebView view, bool visible) {
    // Named before the wait: g++ 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto apply = [visible](WebKitWebView* webkit) {
        if (visible) {
            gtk_widget_show(GTK_WIDGET(webkit));
        } else {
            gtk_widget_hide(GTK_WIDGET(webkit));
        }
        return true;
    };
    auto done = co_await native_browser_dispatch::run_on_view(view, std::move(apply));
    if (!done) co_return std::unexpected(done.error());
    co_return platform::Result<void>{};
}

}  // namespace

// put has to add the widget to a container, which then takes a reference of its own. Without that,
// the closing unref may destroy the widget.
void move_widget(GtkWidget* widget, GtkContainer* from, const std::function<void(GtkWidget*)>& put) {
    // Removing the widget drops the container's reference, which may be the
    // last one.
    g_object_ref(widget);
    gtk_container_remove(from, widget);
    put(widget);
    g_object_unref(widget);
}

// 2.5 gives 3, -2.5 gives -3, NaN gives 0 and 1e12 gives the largest int. The limits are tested
// before the cast, because converting a double outside int's range is undefined.
int whole_pixels(double value) {
    if (std::isnan(value)) return 0;
    // std::round rounds halves away from zero.
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

// Clamps the edges, not the size, so a part beyond the left or top edge is taken off the width or
// height. In an 800 by 600 window, x -50, y 500, width 200, height 300 has edges 0, 500, 150 and
// 600 and becomes x 0, y 500, width 150, height 100.
std::optional<Rect> clip_to_window(const Rect& rect, double width, double height) {
    // A negative window size counts as 0, since std::clamp is undefined when its upper bound lies
    // below the lower one.
    const auto limit = [](double value, double high) { return std::clamp(value, 0.0, std::max(high, 0.0)); };
    const double left = limit(rect.x, width);
    const double top = limit(rect.y, height);
    // A rectangle wholly outside collapses: with x 900 in a window 800 wide, left and right both
    // become 800, and the test below gives nullopt.
    const double right = limit(rect.x + rect.width, width);
    const double bottom = limit(rect.y + rect.height, height);
    // A NaN anywhere fails both comparisons, so it is never shown.
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

// The sentences are indexed by how far the search got: 0 for no parent, 1 for a parent that is
// neither fixed nor box, 2 for a box without an overlay, 3 for an overlay without a fixed layer. A
// view already in a fixed container skips the search and is only resized and moved.
platform::Result<void> place_in_layout_container(GtkWidget* widget, const PlacementSentences& sentences, double x,
                                                 double y, double width, double height) {
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent) return fail(sentences[0]);
    GtkFixed* fixed = nullptr;
    if (GTK_IS_FIXED(parent)) {
        fixed = GTK_FIXED(parent);
    } else if (!GTK_IS_BOX(parent)) {
        return fail(sentences[1]);
    } else {
        // The overlay is sought beside the widget, in the same box, which is where
        // install_dashboard_browser_overlay packs it.
        GtkWidget* overlay = first_child(GTK_CONTAINER(parent), [](GtkWidget* w) { return GTK_IS_OVERLAY(w); });
        if (!overlay) return fail(sentences[2]);
        GtkWidget* layer = first_child(GTK_CONTAINER(overlay), [](GtkWidget* w) { return GTK_IS_FIXED(w); });
        if (!layer) return fail(sentences[3]);
        fixed = GTK_FIXED(layer);
        // Position 0, 0 is provisional; the move below sets the real one for a newly added view
        // and for one placed before.
        move_widget(widget, GTK_CONTAINER(parent), [&](GtkWidget* moved) { gtk_fixed_put(fixed, moved, 0, 0); });
    }
    const int left = whole_pixels(x);
    const int top = whole_pixels(y);
    const int w = whole_pixels(width);
    const int h = whole_pixels(height);
    // GtkFixed sizes its children by what they request, so this keeps the size through later
    // layout passes, which the direct allocation below would not do alone.
    gtk_widget_set_size_request(widget, w, h);
    gtk_fixed_move(fixed, widget, left, top);
    // At once, so that the view is where the page expects it before the next
    // layout pass; GTK wants the size measured before an allocation.
    gtk_widget_get_preferred_size(widget, nullptr, nullptr);
    // An allocation must not have a negative size, so width and height stop at 0.
    GtkAllocation allocation{left, top, std::max(w, 0), std::max(h, 0)};
    gtk_widget_size_allocate(widget, &allocation);
    return {};
}

// Both parent checks come before any widget is created, so a failure leaves the tree as it was. A
// second call finds an overlay as the parent and succeeds without building another.
platform::Result<void> install_dashboard_browser_overlay(WebKitWebView* dashboard) {
    GtkWidget* view = GTK_WIDGET(dashboard);
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (!parent) return fail(k_no_layout_container);
    if (GTK_IS_OVERLAY(parent)) return {};
    if (!GTK_IS_BOX(parent)) return fail(k_layout_container_unavailable);

    GtkWidget* overlay = gtk_overlay_new();
    // remove_dashboard_browser_overlay knows the overlay by this name and leaves others alone, so
    // both places have to use the same constant.
    gtk_widget_set_name(overlay, std::string(k_overlay_name).c_str());
    GtkWidget* layer = gtk_fixed_new();
    // Moving the view out of its box takes the focus from it; the user who
    // was typing in the dashboard goes on typing there.
    GtkWidget* top = gtk_widget_get_toplevel(view);
    GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    // Only focus on the view or inside it is restored. Focus elsewhere in the window is not
    // touched by the move, so it is forgotten and the grab at the end is skipped.
    if (focus && focus != view && !gtk_widget_is_ancestor(focus, view)) focus = nullptr;

    move_widget(view, GTK_CONTAINER(parent), [&](GtkWidget* moved) { gtk_container_add(GTK_CONTAINER(overlay), moved); });
    // Filling both ways stretches the layer over the dashboard, so a position in the layer is the
    // same position in the page.
    gtk_widget_set_halign(layer, GTK_ALIGN_FILL);
    gtk_widget_set_valign(layer, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
    // Pointer input outside the tab views reaches the dashboard below.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
    pack_into_box(overlay, GTK_BOX(parent));
    // GTK 3 widgets start out hidden, so the layer and overlay need showing, while the dashboard
    // keeps the visibility it had.
    gtk_widget_show(layer);
    gtk_widget_show(overlay);
    if (focus) gtk_widget_grab_focus(focus);
    return {};
}

// Takes things apart from the inside out: tab views first, then the dashboard, and the overlay
// last, because destroying the overlay would destroy whatever it still held. It returns without a
// change if the dashboard is not in the named overlay or the overlay is not in a box.
void remove_dashboard_browser_overlay(WebKitWebView* dashboard) {
    GtkWidget* view = GTK_WIDGET(dashboard);
    GtkWidget* overlay = gtk_widget_get_parent(view);
    if (!overlay || !GTK_IS_OVERLAY(overlay) ||
        std::string_view(gtk_widget_get_name(overlay)) != k_overlay_name)
        return;
    GtkWidget* box_widget = gtk_widget_get_parent(overlay);
    if (!box_widget || !GTK_IS_BOX(box_widget)) return;
    GtkBox* box = GTK_BOX(box_widget);

    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* item = children; item; item = item->next) {
        if (!GTK_IS_FIXED(item->data)) continue;
        GtkContainer* layer = GTK_CONTAINER(item->data);
        // The list is a copy, so taking each view out of the layer does not disturb the walk.
        GList* tabs = gtk_container_get_children(layer);
        for (GList* tab = tabs; tab; tab = tab->next) {
            GtkWidget* tab_view = GTK_WIDGET(tab->data);
            // Hidden before it is packed, or the box would give it room next to the dashboard. It
            // waits there until place_in_layout_container moves it into a new layer.
            gtk_widget_hide(tab_view);
            move_widget(tab_view, layer, [box](GtkWidget* moved) { pack_into_box(moved, box); });
        }
        g_list_free(tabs);
    }
    g_list_free(children);
    move_widget(view, GTK_CONTAINER(overlay), [box](GtkWidget* moved) { pack_into_box(moved, box); });
    // The box held the overlay's only reference: it goes, its layer with it.
    gtk_container_remove(GTK_CONTAINER(box), overlay);
}

// Called from another thread, this may return while the overlay is still in place, so callers
// there must not count on it being gone.
void post_remove_dashboard_browser_overlay(const korvi::WebView& dashboard) {
    auto work = [](WebKitWebView* webkit) {
        remove_dashboard_browser_overlay(webkit);
        return true;
    };
    // Nobody waits for the answer; on the main thread the work has run by
    // the time this returns.
    (void)dashboard.post_for_reply(std::move(work));
}

// inner is used across several waits, so the caller has to keep it alive and its tab list
// unchanged until this finishes; a tab added or removed meanwhile could invalidate the loop. The
// first error in placing or showing a view ends the pass and leaves the later tabs as they were.
boost::asio::awaitable<platform::Result<void>> sync_browser_surface_layout(korvi::AppHandle app,
                                                                          native_browser::NativeBrowserInner& inner) {
    auto window = app.get_window(windows::k_main_label);
    if (!window) co_return fail(native_browser::k_main_window_unavailable);
    // Read once for the whole pass, so all tabs are clipped against the same window size.
    auto size = co_await read_logical_size(app, *window);
    if (!size) co_return std::unexpected(size.error());

    for (const auto& tab : inner.tabs) {
        auto view = app.get_webview(tab.label);
        // A tab whose label finds no view is passed over and does not fail the layout.
        if (!view) continue;
        // The pointer is used up before the next wait; only the clipped copy of the rectangle goes
        // further. A tab with no presentation and one wholly outside the window both end with an
        // empty clipped and are hidden.
        const auto* presentation = native_browser::latest_browser_presentation(inner.presentations, tab.id);
        std::optional<Rect> clipped;
        if (presentation) clipped = clip_to_window(presentation->rect, size->width, size->height);
        if (!clipped) {
            // A tab that is not shown is not placed either; should its view
            // refuse to hide, the next layout tries again.
            (void)co_await set_visible(*view, false);
            continue;
        }
        auto place = [rect = *clipped](WebKitWebView* webkit) {
            return place_in_layout_container(GTK_WIDGET(webkit), k_browser_placement, rect.x, rect.y, rect.width,
                                             rect.height);
        };
        // Placed before it is shown, so the view does not appear at its old position first.
        auto placed = co_await native_browser_dispatch::run_on_view(*view, std::move(place));
        if (!placed) co_return std::unexpected(placed.error());
        // Looked up after the wait and again for each tab, because the dashboard may have changed
        // while the view was being placed. If it is missing or not current, the view keeps its new
        // place but is hidden.
        auto dashboard = app.get_webview(windows::k_main_label);
        const bool current = dashboard && native_browser_bridge::native_browser_view_is_current(app, *dashboard);
        if (auto shown = co_await set_visible(*view, current); !shown) co_return std::unexpected(shown.error());
    }
    co_return platform::Result<void>{};
}

}  // namespace zentrova_desktop::native_browser_surface
