/*
 * Builds, sizes, places and shows the Quick Chat window, or asks it to hide when it is already
 * visible. show_quickchat_window drives the rest: it finds or creates the window, starts the
 * connection, resets the size, places the window, and only then shows and focuses it. The size
 * must be set before placement, because place_quickchat_window reads it back to centre the window.
 * Sizes are logical pixels, monitor geometry is physical, and the conversions between them depend
 * on two scales that may differ: the window's current one and the target monitor's.
 */
#include "quickchat/quickchat_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "korvi/format.hpp"
#include "korvi/webview.hpp"
#include "platform/log.hpp"
#include "quickchat/quickchat.hpp"

namespace zentrova_desktop::quickchat_window {

namespace {

constexpr double k_top_share = 0.22;

// Zero, negative, infinite and NaN scales are refused, since the scale is used as a divisor.
bool valid_scale(double scale) {
    return std::isfinite(scale) && scale > 0;
}

// Rounds halves away from zero, so 237.5 gives 238. Values beyond the range of int stop at its
// ends and NaN gives 0, because casting such a double to int is undefined.
int saturated(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

// The connection runs while Quick Chat exists; a loop that paused for a
// wake-up tries again now that the user asks for it.
void start_connection(const korvi::AppHandle& app) {
    auto client = app.state<gateway_ws::GatewayClient>();
    auto runtime = app_runtime::app_runtime(app);
    // A missing runtime is only logged, so the window still opens, without a connection.
    if (!runtime) {
        platform::log::line({"Could not start the Gateway connection: ", runtime.error().message});
        return;
    }
    connect_loop::start_gateway_connection(client, connection_app::connection_app(app), **runtime);
    if (client->paused.load()) gateway_ws::wake_gateway_connection(*client);
}

}  // namespace

korvi::WindowRecord quickchat_window_record() {
    korvi::WindowRecord record;
    record.label = std::string(quickchat::k_quickchat_label);
    // The window is made on demand by show_quickchat_window, not from this record alone.
    record.create = false;
    record.url = "quickchat.html";
    record.title = "Quick Chat";
    record.width = k_width;
    record.height = k_compact_height;
    // Fixed in size all the same: without decorations it has no handles,
    // and GTK would hold a window it may not resize at least as tall as
    // the page's natural height, above the compact 152 pixels.
    record.resizable = true;
    // Starts hidden so that it does not appear before it has been sized and placed.
    record.visible = false;
    record.decorations = false;
    record.always_on_top = true;
    record.skip_taskbar = true;
    record.transparent = true;
    return record;
}

// Both scales must be usable for the size to be converted; otherwise it is taken as it is.
// Example: 640x152 drawn at scale 1, on a 3840x2160 monitor at scale 2 with origin 0,0, becomes
// 1280x304. The free width is 2560, so x is 1280, and y is 2160 * 0.22 = 475.2, rounded to 475.
korvi::Position quickchat_window_position(const korvi::Monitor& monitor, korvi::Size size, double window_scale) {
    double width = size.width;
    double height = size.height;
    const double monitor_scale = monitor.scale_factor;
    if (valid_scale(window_scale) && valid_scale(monitor_scale)) {
        width *= monitor_scale / window_scale;
        height *= monitor_scale / window_scale;
    }
    const double left = monitor.position.x;
    const double top = monitor.position.y;
    // A window larger than the monitor leaves no free space, which pins it to the left or top edge
    // instead of a negative offset.
    const double free_x = std::max(monitor.size.width - width, 0.0);
    const double free_y = std::max(monitor.size.height - height, 0.0);
    const double x = std::clamp(left + free_x * 0.5, left, left + free_x);
    // The upper limit matters for tall windows: with a height of 520 on a monitor 600 high, 22 %
    // would be 132, but only 80 is free, so the top is 80.
    const double y = std::clamp(top + monitor.size.height * k_top_share, top, top + free_y);
    return {saturated(x), saturated(y)};
}

std::optional<korvi::Monitor> quickchat_monitor(const korvi::Window& window) {
    // Each way of finding a monitor may fail; the next one is tried.
    if (auto under = window.monitor_from_cursor(); under && *under) return **under;
    if (auto primary = window.primary_monitor(); primary && *primary) return **primary;
    if (auto own = window.current_monitor(); own && *own) return **own;
    return std::nullopt;
}

platform::Result<void> place_quickchat_window(const korvi::Window& window) {
    auto monitor = quickchat_monitor(window);
    if (!monitor) return platform::fail("Could not determine a monitor for Quick Chat.");
    auto logical = window.inner_size();
    if (!logical) return platform::fail(korvi::format("Could not read Quick Chat size: {}", logical.error().message));
    // The shell draws a window at the scale of the monitor that holds it.
    auto own = window.current_monitor();
    if (!own) return platform::fail(korvi::format("Could not read Quick Chat scale: {}", own.error().message));
    // Zero stands for an unknown scale. valid_scale refuses it, so the size stays as it is here
    // and in quickchat_window_position.
    const double window_scale = *own ? (*own)->scale_factor : 0.0;
    const double factor = valid_scale(window_scale) ? window_scale : 1.0;
    const korvi::Size physical{saturated(logical->width * factor), saturated(logical->height * factor)};
    const korvi::Position target = quickchat_window_position(*monitor, physical, window_scale);
    // The shell moves windows in logical pixels of the target monitor.
    const double to_logical = valid_scale(monitor->scale_factor) ? monitor->scale_factor : 1.0;
    // Continuing with a target monitor at scale 2, the physical position 1280,475 becomes
    // 640,237.5 and is rounded to 640,238.
    auto moved = window.set_position({saturated(target.x / to_logical), saturated(target.y / to_logical)});
    if (!moved) return platform::fail(korvi::format("Could not position Quick Chat: {}", moved.error().message));
    return {};
}

platform::Result<void> show_quickchat_window(const korvi::AppHandle& app) {
    auto state = app.state<quickchat::QuickChatState>();
    std::optional<korvi::Window> window = app.get_window(quickchat::k_quickchat_label);
    if (window) {
        // If visibility cannot be read, the window is treated as hidden and the showing goes on.
        auto visible = window->is_visible();
        if (visible && *visible) {
            // This only asks; the page carries out the hiding, so the window may still be visible
            // on return.
            quickchat::request_quickchat_hide(app);
            return {};
        }
    } else {
        korvi::WebViewSettings settings;
        settings.url = "quickchat.html";
        settings.transparent = true;
        auto created = app.create_window(quickchat_window_record(), std::move(settings));
        if (!created)
            return platform::fail(korvi::format("Could not create Quick Chat window: {}", created.error().message));
        window = std::move(*created);
    }
    start_connection(app);
    // The window may have been enlarged during its last use, so each showing starts from the
    // compact size.
    if (auto sized = window->set_size({k_width, k_compact_height}); !sized)
        return platform::fail(korvi::format("Could not reset Quick Chat size: {}", sized.error().message));
    if (auto placed = place_quickchat_window(*window); !placed) return placed;
    // Cleared before the window appears, so whoever reads the flag while it opens does not take it
    // for hidden.
    state->hidden.store(false);
    if (auto shown = window->show(); !shown)
        return platform::fail(korvi::format("Could not show Quick Chat: {}", shown.error().message));
    if (auto focused = window->set_focus(); !focused) {
        // The window is about to be destroyed, so the flag goes back to hidden first.
        state->hidden.store(true);
        // The next showing builds a fresh window; these two may fail with
        // the window already half gone.
        (void)window->hide();
        (void)window->destroy();
        return platform::fail(korvi::format("Could not focus Quick Chat: {}", focused.error().message));
    }
    // Sent last, so the page hears of a showing only after the window has the focus.
    app.emit_to(quickchat::k_quickchat_label, "quickchat:shown", nlohmann::json::object());
    return {};
}

}  // namespace zentrova_desktop::quickchat_window
