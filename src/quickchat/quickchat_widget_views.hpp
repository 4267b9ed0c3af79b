// The GTK side of Quick Chat's inline widgets: the layer that holds the
// widget views above the page (the page's web view wrapped in an overlay
// whose overlay child is a fixed layout), the views themselves, and the
// Escape key while a widget has the focus. A view is created and shown only
// while the Gateway connection and its Canvas capability are still those the
// page's snapshot was made for, and it may only ever show documents of that
// capability: no page bridge, no new windows, no navigation elsewhere, and
// browsing data of its own that dies with it.
//
// Everything runs on the main thread; the host and
// `hide_stale_quickchat_widgets`, which the renderer's steps call there,
// reach it through the window shell, which runs their work inline there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <glib-object.h>

#include "korvi/app.hpp"
#include "korvi/window.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "platform/error.hpp"
#include "quickchat/quickchat_widget_sync.hpp"

typedef struct _GtkWidget GtkWidget;

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::quickchat_widget_views {

inline constexpr std::string_view k_content_type_name = "ZentrovaQuickChatContent";

inline constexpr std::string_view k_view_without_container = "Quick Chat native view has no layout container.";
inline constexpr std::string_view k_container_unavailable = "Quick Chat native layout container is unavailable.";
inline constexpr std::string_view k_window_unavailable = "Quick Chat native window is unavailable.";
inline constexpr std::string_view k_owner_changed = "Gateway Canvas owner or capability changed.";

// The placement of the native browser's layout container, with Quick Chat's
// four sentences: the view has no parent; the parent is neither a fixed
// layout nor a box; the box holds no overlay; the overlay holds no fixed
// layout.
using native_browser_surface::PlacementSentences;
using native_browser_surface::place_in_layout_container;
inline constexpr PlacementSentences k_widget_placement{
    "Quick Chat widget has no layout container.",
    "Quick Chat widget layout container is unavailable.",
    "Quick Chat widget surface is unavailable.",
    "Quick Chat widget layout is unavailable.",
};

// The box type that marks a page view already wrapped; registered once.
GType register_quickchat_content_type();

// Wraps the page's view in the widget layer and connects the window's
// Escape handler, once per window: a page view already inside the content
// box is left as it is.
platform::Result<void> build_quickchat_widget_container(GtkWidget* page_view, const korvi::AppHandle& app);

platform::Result<void> place_quickchat_widget_view(GtkWidget* view, double x, double y, double width, double height);

// What a widget view's task needs to know of the snapshot it was made for.
struct GatewayOwner {
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::uint64_t gatewayGeneration = 0;
    std::string surfaceUrl;
};

// Main thread. The view starts hidden in the window's box; the sync places
// and shows it.
platform::Result<korvi::WebView> create_quickchat_widget_view(const korvi::Window& window,
                                                              const quickchat_widget_sync::ValidatedWidget& widget,
                                                              const GatewayOwner& owner);
// Main thread. Showing checks the owner first; hiding always proceeds.
platform::Result<void> apply_quickchat_widget_visibility(const korvi::WebView& view, bool visible,
                                                         const GatewayOwner& owner);

// The sync's views: the window shell's child web views of the Quick Chat
// window. Each operation runs on the main thread: inline when called there,
// as the renderer's steps call it, or posted and awaited without a time
// limit from a plain thread (never from a run-time worker).
class ShellWidgetHost final : public quickchat_widget_sync::WidgetViewHost {
public:
    ShellWidgetHost(korvi::AppHandle app, std::optional<korvi::Window> window, GatewayOwner owner);

    bool has_window() override;
    bool has_view(const std::string& label) override;
    platform::Result<void> create_view(const quickchat_widget_sync::ValidatedWidget& widget) override;
    platform::Result<void> place_view(const std::string& label,
                                      const quickchat_widget_sync::QuickChatWidgetLayout& layout) override;
    platform::Result<void> apply_visibility(const std::string& label, bool visible) override;
    platform::Result<void> hide_view(const std::string& label) override;
    platform::Result<void> close_view(const std::string& label) override;
    platform::Result<int> window_height() override;
    platform::Result<void> resize_window(int width, int height) override;
    platform::Result<void> place_window() override;

private:
    korvi::AppHandle m_app;
    std::optional<korvi::Window> m_window;
    GatewayOwner m_owner;
};

// Retires every tracked widget view of Quick Chat (see hide_stale_widgets).
platform::Result<void> hide_stale_quickchat_widgets(const korvi::AppHandle& app, std::set<std::string>& tracked,
                                                    bool report);

}  // namespace zentrova_desktop::quickchat_widget_views
