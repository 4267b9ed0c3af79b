/*
 * Puts a resolved Gateway document into its window and reports a load that failed. The commit
 * first checks that the window, the Primary generation and the saved revision are still those the
 * resolution saw, then switches the page, and only after that moves the tunnel from the load's
 * slot to the window. Until that move, an early return leaves the tunnel in the slot for the load
 * to stop. The switch sends the main window through the bridge and gives other windows a new web
 * view planned in the registry. The registry lock is released before windows or web views are
 * touched.
 */
#include "gateway_windows/document_switching.hpp"

#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/document_recovery.hpp"
#include "gateway_windows/gateway_documents.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/window_pages.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_switch_refused = "Could not switch this window to the Gateway.";
constexpr std::string_view k_window_unmeasured = "Could not measure the Gateway window.";
constexpr std::string_view k_document_not_added = "Could not open Zentrova for this Gateway.";

// On the main thread the store is never waited for: the registry it last
// read decides, and without one nothing counts as unchanged.
bool saved_revision_is(GatewayWindows& windows, std::string_view id, const std::string& revision) {
    // A missing store, an unread registry, a removed Gateway and a different revision all give
    // false, and the commit is then cancelled.
    if (!windows.store) return false;
    auto cached = windows.store->cached_registry();
    if (!cached) return false;
    auto saved = saved_gateways::find_saved_gateway(*cached, id);
    return saved && saved->revision == revision;
}

}  // namespace

// Runs twice for a Primary document, once in the resolution and once in the commit, so it must
// stay cheap and must not take the registry lock that its callers hold.
platform::Result<PrimaryDocumentTarget> build_primary_document_target(const GatewayWindowsState& state,
                                                                      gateway_ws::GatewayClient* client) {
    if (!state.primary) return platform::fail(std::string(k_primary_not_ready));
    // Address and script are copied, so the target stays usable after the caller releases the
    // lock.
    PrimaryDocumentTarget target{state.primary->url, state.primary->detail};
    // An unset flag counts as not remote, and the stored script is then kept.
    if (state.primary_remote.value_or(false)) {
        if (!client) return platform::fail(std::string(k_connection_unavailable));
        // The script is made for the connection's generation at this moment and replaces the
        // stored detail. Without a script the whole target fails; it does not fall back to the old
        // one.
        auto control = primary_control_script(*client, client->generation.load(), target.url.href());
        if (!control) return std::unexpected(control.error());
        target.detail = std::move(control->script);
    }
    return target;
}

platform::Result<korvi::WebView> switch_window_to_gateway(const korvi::AppHandle& app, std::string_view label,
                                                          std::string_view gateway_id,
                                                          const PrimaryDocumentTarget& target) {
    // The main window takes none of the steps below: its detaching, planning and loading are left
    // to the bridge call.
    if (label == windows::k_main_label) {
        return load_gateway_page_with_bridge(app, target.url, target.detail, std::string(gateway_id));
    }
    auto window = app.get_window(label);
    if (!window) return std::unexpected(window_changed());
    if (auto detached = detach_document_webview(app, label, k_switch_refused); !detached) {
        return std::unexpected(detached.error());
    }
    // The new page fills the window as the old one did; the measure shows
    // that the window still answers.
    if (!window->inner_size()) return platform::fail(std::string(k_window_unmeasured));
    if (auto chrome = window_chrome::enable_window_chrome(app, label, target.url.href()); !chrome) {
        return std::unexpected(chrome.error());
    }
    auto windows = app.state<GatewayWindows>();
    // The plan comes before the web view, because the settings and the load context are both
    // derived from it and must describe the same document.
    auto plan = open_gateway_document(*windows, app, label, gateway_id, target.url);
    if (!plan) return std::unexpected(plan.error());
    // The target's script comes first and the window's own second. The newline keeps a script that
    // ends in a line comment or without a semicolon from running into the next one.
    std::string prefix = target.detail.value_or(std::string());
    prefix += "\n";
    prefix += window_chrome::native_desktop_init_script(target.url.href(), false);
    // Every Gateway keeps nothing by default; a saved one gets its own
    // storage from the plan.
    auto settings = document_webview_settings(*plan, prefix, true);
    auto context = load_context_for(*plan);
    // The handlers have to be in the settings before these are moved into the new web view, or its
    // first load signals would be missed.
    install_load_handlers(settings, context);
    auto created = window->replace_webview(std::move(settings));
    if (!created) return platform::fail(std::string(k_document_not_added));
    window_chrome::observe_window_history(*created);
    // The load is started only once the web view exists, since the task begins by waiting for its
    // answer.
    start_document_load(context);
    return std::move(*created);
}

platform::Result<void> commit_opened_document(const korvi::AppHandle& app, const WindowDocument& document,
                                              ResolvedGateway resolved, const std::shared_ptr<TunnelSlot>& slot) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state || !window_document_matches(**state, document)) return std::unexpected(window_changed());
        // The window can still match while the Primary Gateway has moved on, so the generation is
        // compared separately.
        if (resolved.is_primary && resolved.primary_generation != (*state)->primary_generation) {
            return std::unexpected(window_changed());
        }
    }
    // This is called after the lock block has ended, as are the store check and the window lookup
    // that follow.
    if (!plan_still_shown(app, *windows, document)) return std::unexpected(window_changed());
    // Only a saved Gateway carries a revision; Primary and discovered ones skip this check.
    if (resolved.saved_revision && !saved_revision_is(*windows, document.gateway_id, *resolved.saved_revision)) {
        return std::unexpected(window_changed());
    }
    auto window = app.get_window(document.label);
    if (!window) return std::unexpected(window_changed());
    PrimaryDocumentTarget target = std::move(resolved.target);
    // The Primary target is built again because its script depends on the connection's generation,
    // which can change without the Primary generation compared above. The resolved target is
    // discarded, and a failure here leaves the window's page as it was.
    if (document.gateway_id == k_primary_id) {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        auto client = app.try_state<gateway_ws::GatewayClient>();
        auto current = build_primary_document_target(**state, client.get());
        if (!current) return std::unexpected(current.error());
        target = std::move(*current);
    }
    // The address is checked against the target just built, and before the switch, so a mismatch
    // cancels while the old page is still in place.
    if (document.address && !url_is_within_base(*document.address, target.url)) return std::unexpected(window_changed());
    auto switched = switch_window_to_gateway(app, document.label, document.gateway_id, target);
    if (!switched) return std::unexpected(switched.error());
    // The switch loads the Gateway's base address; a document with an address of its own is sent
    // there afterwards.
    if (document.address) {
        // The tunnel stays in the slot, and the load stops it.
        auto moved = navigate_gateway_document(*windows, *window, *document.address);
        if (!moved) return std::unexpected(moved.error());
    }
    // The exchange empties the slot, so the load finds nothing left to stop and the tunnel has one
    // owner at a time. The slot's lock is released before the tunnel is attached.
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    {
        auto held = slot->lock_or(k_window_changed);
        if (!held) return std::unexpected(window_changed());
        tunnel = std::exchange(**held, std::nullopt);
    }
    // Also stops a tunnel the window kept from a document before.
    if (auto attached = attach_tunnel_process(app, document.label, std::move(tunnel)); !attached) return attached;
    schedule_native_gateways_publish(app);
    return {};
}

// A failure that no longer concerns the window counts as success; errors are kept for a registry
// that cannot be read or an entry that is gone.
platform::Result<void> report_open_failure(const korvi::AppHandle& app, const WindowDocument& document,
                                           std::string_view message) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        // The window has moved on to another document, so this message would describe the wrong
        // one.
        if (!window_document_matches(**state, document)) return {};
        auto it = (*state)->windows.find(document.label);
        if (it == (*state)->windows.end()) return std::unexpected(window_changed());
        // Without the recovery mark the message is neither stored nor shown.
        if (!it->second.recovery) return {};
        it->second.deferred_notice = std::string(message);
    }
    // The notice is stored first, because this call reads it from the entry, and the lock is
    // released first, because the call takes it again.
    send_gateway_recovery(app, document.label);
    return {};
}

}  // namespace zentrova_desktop::gateway_windows
