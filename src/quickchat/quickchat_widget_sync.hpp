// The layout sync of Quick Chat's inline widgets. The page never loads a
// widget document itself: it draws an empty host box and sends a layout
// snapshot, and this turns the snapshot into native child web views laid
// over that box. A snapshot is checked whole before anything native changes;
// then each widget's view is reused when its identity (Gateway generation,
// key, URL and sandbox) is already tracked, or created, and placed; views
// the snapshot no longer lists are retired; visibility is applied and the
// window sized. A failure while views change closes only what this sync
// created, so the views the page had keep their documents.
//
// The views themselves are reached through a `WidgetViewHost`: the window
// shell's child web views in the program (quickchat_widget_views), a
// recording host in the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}
namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_widget_sync {

// One widget's wanted placement, in logical pixels of the window's content.
struct QuickChatWidgetLayout {
    std::string key;
    std::string url;
    std::string sandbox;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool visible = false;
};

// The arguments of quickchat_sync_widgets.
struct WidgetSnapshot {
    std::vector<QuickChatWidgetLayout> widgets;
    bool hasWidgets = false;
    bool expanded = false;
    std::string sessionId;
    std::uint64_t rendererEpoch = 0;
    std::uint64_t generation = 0;
    std::uint64_t gatewayGeneration = 0;
    std::optional<std::string> surfaceUrl;
};

// A layout is an object with the eight keys (others ignored) or an array of
// the eight values in field order. A failure names the argument in the
// shell's words: "invalid args `widgets` for command `quickchat_sync_widgets`: ...".
platform::Result<WidgetSnapshot> read_widget_snapshot(const nlohmann::json& args);

inline constexpr std::size_t k_max_widgets = 32;
inline constexpr std::size_t k_max_key_bytes = 256;
inline constexpr double k_max_right = 641;
inline constexpr double k_max_bottom = 561;
inline constexpr double k_widget_height = 160;
inline constexpr double k_height_tolerance = 0.5;
inline constexpr int k_window_width = 640;
inline constexpr int k_compact_height = 152;
inline constexpr int k_expanded_height = 520;
inline constexpr int k_widgets_height = 560;

inline constexpr std::string_view k_too_many = "Quick Chat received too many widgets.";
inline constexpr std::string_view k_without_content = "Quick Chat received widget layouts without widget content.";
inline constexpr std::string_view k_keys_not_unique = "Quick Chat widget keys must be unique.";
inline constexpr std::string_view k_key_invalid = "Quick Chat widget key is invalid.";
inline constexpr std::string_view k_sandbox_invalid = "Quick Chat widget sandbox is invalid.";
inline constexpr std::string_view k_bounds_invalid = "Quick Chat widget bounds are invalid.";
inline constexpr std::string_view k_no_capability = "Quick Chat widget has no current Canvas capability.";
inline constexpr std::string_view k_other_capability = "Quick Chat widget belongs to a different Canvas capability.";
inline constexpr std::string_view k_one_visible = "Quick Chat can show only one widget at a time.";
inline constexpr std::string_view k_identities_not_unique = "Quick Chat widget identities must be unique.";
inline constexpr std::string_view k_schedule_failed = "Could not schedule Quick Chat widget update: {}";
inline constexpr std::string_view k_closed_before_update = "Quick Chat closed before its widget update.";
inline constexpr std::string_view k_access_failed = "Could not access the Quick Chat native view: {}";
inline constexpr std::string_view k_closed_before_layout = "Quick Chat native view closed before layout completed.";

// "quickchat-widget-" and the hex SHA-256 of the generation in decimal, a
// zero byte, the key, a zero byte, the URL, a zero byte and the sandbox.
std::string widget_identity_label(std::uint64_t gateway_generation, std::string_view key, std::string_view url,
                                  std::string_view sandbox);

struct ValidatedWidget {
    QuickChatWidgetLayout layout;
    platform::url::Url url;
    std::string label;
};

// The count rule: at most 32 layouts, and none without widget content.
platform::Result<void> check_widget_count(const WidgetSnapshot& snapshot);
// Every layout's rules in list order, then one visible at most and distinct
// identities; the first failure is the answer.
platform::Result<std::vector<ValidatedWidget>> validate_widget_layouts(const WidgetSnapshot& snapshot);

// The height this sync gives the window.
int widget_window_height(bool expanded, bool has_widgets);

// The native side of one sync, for one Quick Chat window. Every operation
// waits for its answer; each answers the sentence the page is to see, except
// where noted.
class WidgetViewHost {
public:
    virtual ~WidgetViewHost() = default;
    virtual bool has_window() = 0;
    virtual bool has_view(const std::string& label) = 0;
    virtual platform::Result<void> create_view(const ValidatedWidget& widget) = 0;
    virtual platform::Result<void> place_view(const std::string& label, const QuickChatWidgetLayout& layout) = 0;
    virtual platform::Result<void> apply_visibility(const std::string& label, bool visible) = 0;
    // The shell's own error text.
    virtual platform::Result<void> hide_view(const std::string& label) = 0;
    virtual platform::Result<void> close_view(const std::string& label) = 0;
    virtual platform::Result<int> window_height() = 0;
    virtual platform::Result<void> resize_window(int width, int height) = 0;
    // The placement's own sentence.
    virtual platform::Result<void> place_window() = 0;
};

// Steps 10 to 14 of a sync over validated widgets: reuse or create and
// place, retire, show or hide, size; `tracked` is replaced on success and
// left as it was on failure, when this sync's creations are closed again.
platform::Result<void> reconcile_widget_views(WidgetViewHost& host, std::set<std::string>& tracked,
                                              const std::vector<ValidatedWidget>& widgets, bool expanded,
                                              bool has_widgets);

// Retires every tracked view: hides and closes it, dropping its label once
// it is closed (or gone). Every label is visited; with `report` the first
// failed hide is the answer.
platform::Result<void> hide_stale_widgets(WidgetViewHost& host, std::set<std::string>& tracked, bool report);

// The whole sync under the renderer lock. A snapshot of a superseded page,
// visibility or hide succeeds without any change.
platform::Result<void> sync_quickchat_widgets(WidgetViewHost& host, quickchat::QuickChatState& state,
                                              gateway_ws::GatewayClient& client, const WidgetSnapshot& snapshot);

}  // namespace zentrova_desktop::quickchat_widget_sync
