/*
 * Picks the window for the Primary Gateway's dashboard, brings its document up to date where
 * needed, and puts it in front of the user. The choice is made under one registry lock, which
 * yields a target, a window label and the primary_generation they belong to. The window work then
 * runs without that lock, so the generation is compared again before anything is shown; a change
 * in between ends the call with the window_changed error. A window created along the way is closed
 * again when a later step fails.
 */
#include "gateway_windows/primary_window.hpp"

#include <utility>

#include "connection/gateway_ws.hpp"
#include "gateway_windows/document_switching.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/window_opening.hpp"
#include "korvi/format.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

// The window of the Primary Gateway as the registry sees it, and whether its
// page is the current Primary document.
struct PrimaryWindowChoice {
    PrimaryDocumentTarget target;
    // Empty when the registry knows no window for the Primary Gateway.
    std::optional<std::string> label;
    // Judged from the registry alone; open_primary_gateway_window also asks whether the page is
    // really live.
    bool up_to_date = false;
    // The primary_generation read together with the target, kept so that show_primary_window can
    // tell whether the target has moved since.
    std::uint64_t generation = 0;
};

// Target, label and generation are read under a single lock so that they describe the same moment.
// A requested address outside the target's base is refused before the registry is changed or a
// window touched.
platform::Result<PrimaryWindowChoice> choose_primary_window(GatewayWindows& windows, const korvi::AppHandle& app,
                                                            const std::optional<Url>& requested) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state || (*state)->closing) return std::unexpected(window_changed());
    auto client = app.try_state<gateway_ws::GatewayClient>();
    auto target = build_primary_document_target(**state, client.get());
    if (!target) return std::unexpected(target.error());
    if (requested && !url_is_within_base(*requested, target->url)) return platform::fail(std::string(k_session_elsewhere));
    retire_awaited_main_document(**state);
    PrimaryWindowChoice choice{std::move(*target), find_gateway_window(**state, k_primary_id), false,
                               (*state)->primary_generation};
    if (choice.label) {
        const WindowEntry& entry = (*state)->windows.at(*choice.label);
        // The id has to be tested again, because find_gateway_window also returns a window that
        // still belongs to another Gateway and merely has a Primary document pending. Such a
        // window is not up to date and must be switched.
        choice.up_to_date = entry.gateway_id == k_primary_id && !entry.recovery && entry.active &&
                            entry.active->granted_token && shows_current_primary(entry, choice.generation);
    }
    return choice;
}

// Steps 10 on: the window has been chosen (or made).
platform::Result<void> show_primary_window(GatewayWindows& windows, const korvi::AppHandle& app,
                                           const std::string& label, const PrimaryDocumentTarget& target,
                                           std::optional<Url> requested, bool must_switch, std::uint64_t generation) {
    // A requested page with a fragment of its own keeps it, and so does one in a window that needs
    // no switch. Otherwise the request takes over the target's fragment, or an empty one.
    if (must_switch && !target.detail && requested && !requested->fragment()) {
        // The dashboard's own fragment, where it has one.
        auto fragment = target.url.fragment();
        (void)requested->set_hash(fragment ? std::string("#") + std::string(*fragment) : std::string());
    }
    std::optional<korvi::WebView> webview;
    // An up-to-date window whose web view can no longer be found falls through to the switch
    // below, just like a stale one.
    if (!must_switch) webview = app.get_webview(label);
    if (!webview) {
        auto switched = switch_window_to_gateway(app, label, k_primary_id, target);
        if (!switched) return std::unexpected(switched.error());
        webview = std::move(*switched);
    }
    // A tunnel the window kept from a saved SSH Gateway goes.
    if (auto reaped = attach_tunnel_process(app, label, std::nullopt); !reaped) return reaped;
    {
        // The lock was free during the switch, so the target may have changed meanwhile. If the
        // choice was made at generation 4 and the registry now says 5, the window is not shown
        // with the outdated page.
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state || (*state)->closing || (*state)->primary_generation != generation) return std::unexpected(window_changed());
        auto it = (*state)->windows.find(label);
        if (it == (*state)->windows.end() || !shows_current_primary(it->second, generation)) {
            return std::unexpected(window_changed());
        }
    }
    auto window = app.get_window(label);
    if (!window) return std::unexpected(window_changed());
    if (requested) {
        bool there = false;
        // Both addresses are compared in parsed form, so a mere difference in spelling does not
        // load the page again. An address that can't be read or parsed counts as elsewhere and
        // leads to a navigation.
        if (auto shown = webview->url()) {
            if (auto parsed = Url::parse(*shown)) there = parsed->href() == requested->href();
        }
        if (!there) {
            auto moved = navigate_gateway_document(windows, *window, *requested);
            if (!moved) return std::unexpected(moved.error());
        }
    }
    if (auto shown = show_and_focus_window(*window, k_primary_window_name); !shown) return shown;
    schedule_native_gateways_publish(app);
    return {};
}

}  // namespace

// Makes only the window itself. The registry entry and the web view come later, so a caller that
// gives up afterwards has to close the window.
platform::Result<korvi::Window> create_gateway_window(const korvi::AppHandle& app, std::string_view label,
                                                      std::string_view title) {
    korvi::WindowRecord record;
    record.label = std::string(label);
    record.title = std::string(title) + " — " + app.context().product_name;
    record.width = k_gateway_window_width;
    record.height = k_gateway_window_height;
    record.min_width = k_gateway_window_min_width;
    record.min_height = k_gateway_window_min_height;
    record.visible = false;
    record.url = "about:blank";
    auto window = app.create_window_without_webview(std::move(record));
    if (!window) return platform::fail(std::string(k_window_not_created));
    if (!enable_edge_resize(*window)) {
        // Never shown and holding nothing: it goes again.
        (void)window->destroy();
        return platform::fail(std::string(k_controls_unprepared));
    }
    return std::move(*window);
}

// Focus comes last, once the window is visible and no longer minimized. A failure to show it
// returns before the other two steps.
platform::Result<void> show_and_focus_window(const korvi::Window& window, std::string_view title) {
    if (!window.show()) return platform::fail(korvi::format("Could not show the {} window.", title));
    // A window that was not minimized has nothing to undo.
    (void)window.unminimize();
    if (!window.set_focus()) return platform::fail(korvi::format("Could not focus the {} window.", title));
    return {};
}

platform::Result<void> open_primary_gateway_window(const korvi::AppHandle& app, const std::optional<Url>& url) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    auto choice = choose_primary_window(*windows, app, url);
    if (!choice) return std::unexpected(choice.error());

    std::string label;
    bool must_switch = true;
    bool created = false;
    // A label in the registry is not enough: if its window is gone, a new one is made under a
    // fresh label.
    if (choice->label && app.get_window(*choice->label)) {
        label = *choice->label;
        // The live check runs only when the registry already calls the window up to date; either
        // answer being no forces a switch.
        must_switch = !choice->up_to_date || !window_page_is_live(*windows, app, label);
    } else {
        label = "gateway-" + platform::crypto::uuid_v4();
        auto window = create_gateway_window(app, label, k_primary_window_name);
        if (!window) return std::unexpected(window.error());
        created = true;
    }
    // Work still in flight for the window's earlier document is dropped; the
    // refresh this posts finds the window current once this call is done.
    retire_window_document(*windows, app, label);

    auto shown = show_primary_window(*windows, app, label, choice->target, url, must_switch, choice->generation);
    if (shown) return {};
    // A window that existed before this call stays open after a failure. The message also goes to
    // the main window, which the earlier returns don't do.
    if (created) close_gateway_window(*windows, app, label);
    publish_window_script(app, windows::k_main_label, shown.error().message);
    return shown;
}

platform::Result<void> show_primary_gateway_dashboard(const korvi::AppHandle& app) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    bool has_target = false;
    {
        // The lock is held only to read this flag, since open_primary_gateway_window takes the
        // same lock itself.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state || (*state)->closing) return std::unexpected(window_changed());
        has_target = (*state)->primary.has_value();
    }
    if (has_target) return open_primary_gateway_window(app, std::nullopt);
    // Without the services or their callback nothing opens, and the call still reports success.
    if (auto services = app.try_state<GatewayWindowServices>(); services && services->open_dashboard) {
        services->open_dashboard(app);
    }
    return {};
}

}  // namespace zentrova_desktop::gateway_windows
