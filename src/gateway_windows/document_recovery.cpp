/*
 * Retires a window's Gateway document and puts the Gateways page in its place, carrying the failed
 * Gateway's id and the reason. The window's registry entry is reset first, then its tunnel is
 * reaped, and last the web view is replaced, unless the page is already on screen and only needs
 * the new message. The message reaches the page as a global set before its scripts run, and again
 * as an event built from the entry's current notice. The registry lock is taken in short blocks
 * and released before a web view is touched, so each block looks the entry up afresh.
 */
#include "gateway_windows/document_recovery.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_retired_not_closed = "Could not close the retired Gateway document.";
constexpr std::string_view k_recovery_refused = "Could not enable Gateway recovery controls.";
constexpr std::string_view k_recovery_unmeasured = "Could not measure the recovery window.";
constexpr std::string_view k_recovery_not_opened =
    "Could not open Gateway recovery. Use Manage Gateways from the native menu to fix this connection.";

std::string recovery_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Both keys are present in every case: without a saved id the page gets {"id":null,"error":"..."},
// not an object that lacks "id".
nlohmann::json recovery_detail(const std::optional<std::string>& saved_id, std::string_view message) {
    return nlohmann::json{{"id", saved_id ? nlohmann::json(*saved_id) : nlohmann::json(nullptr)},
                          {"error", std::string(message)}};
}

// The id the recovery page names: a saved Gateway's. The store's last known
// registry decides on the main thread, the store itself elsewhere; when it
// cannot be read the window keeps a Gateway that is neither the Primary nor
// a discovered one, so that a passing store error never makes a saved
// Gateway's window the Primary Gateway's.
std::optional<std::string> recovery_gateway_id(GatewayWindows& windows, const korvi::AppHandle& app,
                                               const std::string& id) {
    if (id == k_primary_id || !windows.store) return std::nullopt;
    // Three outcomes are kept apart: true and false are answers about the id, while empty means
    // the registry could not be read and the discovered list has to decide.
    std::optional<bool> saved;
    if (app.is_main_thread()) {
        if (auto cached = windows.store->cached_registry()) saved = saved_gateways::find_saved_gateway(*cached, id).has_value();
    } else if (auto listed = windows.store->list_saved_gateways()) {
        saved = std::any_of(listed->begin(), listed->end(), [&](const auto& summary) { return summary.id == id; });
    }
    if (saved) return *saved ? std::optional<std::string>(id) : std::nullopt;
    // This takes the registry lock, so a caller must not already hold it. If the lock fails, no id
    // is named.
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state || (*state)->discovered.contains(id)) return std::nullopt;
    return id;
}

// A missing web view, an unreadable address and one that does not parse all count as "not shown",
// which makes the caller build the page anew.
bool shows_gateways_page(const korvi::AppHandle& app, std::string_view label) {
    auto webview = app.get_webview(label);
    if (!webview) return false;
    auto address = webview->url();
    if (!address) return false;
    auto parsed = Url::parse(*address);
    return parsed && is_gateways_page_url(*parsed);
}

korvi::WebViewSettings recovery_webview_settings(const korvi::AppHandle& app, std::string label,
                                                 const nlohmann::json& detail) {
    korvi::WebViewSettings settings;
    settings.url = "gateways.html";
    std::string script = window_chrome::native_desktop_init_script(std::nullopt, false);
    // The global is set only in the top window, so a frame inside the page does not receive the
    // detail.
    script += "\nif(window===window.top) window.";
    script += k_recovery_global;
    script += "=";
    script += recovery_literal(detail);
    script += ";";
    settings.init_scripts = {std::move(script)};
    // An address that does not parse gets the same answer as one outside the Gateways page.
    settings.on_navigation = [](korvi::WebView&, const korvi::NavigationRequest& request) {
        auto url = Url::parse(request.url);
        return url && is_gateways_page_url(*url);
    };
    // The detail in the init script is fixed when the web view is created. Sending again after
    // each finished load gives the page the notice the entry holds by then, also after a reload.
    settings.on_page_load = [app, label = std::move(label)](korvi::WebView&, const std::string&,
                                                            korvi::PageLoadEvent event) {
        if (event == korvi::PageLoadEvent::Finished) send_gateway_recovery(app, label);
    };
    return settings;
}

}  // namespace

platform::Result<void> close_retired_document(const korvi::AppHandle& app, const WindowDocument& document,
                                              std::string_view message) {
    auto windows = app.state<GatewayWindows>();
    const std::string& label = document.label;
    const std::optional<std::string> saved_id = recovery_gateway_id(*windows, app, document.gateway_id);
    // The window is looked up before the entry is changed, so a window that is gone leaves the
    // registry as it was.
    auto window = app.get_window(label);
    if (!window) return platform::fail(std::string(k_window_changed));

    // Two things must hold before the page is reused: the entry is marked for recovery, and the
    // web view really shows the Gateways page. The mark alone could be set while another page is
    // on screen.
    bool recovery_shown = false;
    {
        bool on_recovery = false;
        {
            auto state = windows->registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(state.error());
            auto it = (*state)->windows.find(label);
            on_recovery = it != (*state)->windows.end() && it->second.recovery;
        }
        // The web view is read without the lock.
        if (on_recovery) recovery_shown = shows_gateways_page(app, label);
    }
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        auto it = (*state)->windows.find(label);
        // The lock was released since the first look, so the document is matched again here,
        // before anything is changed.
        if (!window_document_matches(**state, document) || it == (*state)->windows.end()) {
            return platform::fail(std::string(k_window_changed));
        }
        WindowEntry& entry = it->second;
        // A Gateway without a saved id leaves the window under the Primary id, which
        // send_gateway_recovery turns back into a null id for the page.
        entry.gateway_id = saved_id.value_or(std::string(k_primary_id));
        ++entry.generation;
        entry.active.reset();
        // The carry is copied before the pending document is reset below. A tag of 1 becomes 2 and
        // a tag of 0 stays 0, both with the value unchanged; without a pending carry a default
        // state is stored. The assignment happens in each case, because its presence is what marks
        // the window as being in recovery.
        CarryState recovery;
        if (entry.pending && entry.pending->carry) {
            recovery = CarryState{entry.pending->carry->tag != 0 ? std::uint8_t{2} : std::uint8_t{0},
                                  entry.pending->carry->value};
        }
        entry.recovery = recovery;
        entry.pending.reset();
        // The exchange leaves the entry's tunnel empty; a plain move would leave the optional
        // engaged with a moved-from process.
        tunnel = std::exchange(entry.tunnel, std::nullopt);
    }
    // The process is handed over after the lock is released, so the registry is not blocked while
    // it is dealt with.
    reap_tunnel_process(windows, &app, std::move(tunnel));
    {
        // The notice must be stored before send_gateway_recovery is called below, since that
        // function reads it from the entry. An entry that vanished in between is skipped without
        // an error.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) it->second.deferred_notice = std::string(message);
    }
    if (recovery_shown) {
        send_gateway_recovery(app, label);
        return {};
    }
    if (label == windows::k_main_label) {
        if (auto services = app.try_state<GatewayWindowServices>(); services && services->reset_native_browser_bridge) {
            services->reset_native_browser_bridge(app);
        }
    }
    // From here on a failure returns with the entry already in recovery and its tunnel taken; none
    // of that is rolled back.
    if (auto detached = detach_document_webview(app, label, k_retired_not_closed); !detached) return detached;
    // The capability is added before the web view exists, so the page has its permissions when its
    // scripts start.
    auto capability = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::GatewayRecovery, label);
    if (!capability || !app.add_capability(*capability)) return platform::fail(std::string(k_recovery_refused));
    auto settings = recovery_webview_settings(app, label, recovery_detail(saved_id, message));
    // The size itself is not used; only a failed measurement matters.
    if (!window->inner_size()) return platform::fail(std::string(k_recovery_unmeasured));
    auto created = window->replace_webview(std::move(settings));
    if (!created) return platform::fail(std::string(k_recovery_not_opened));
    window_chrome::observe_window_history(*created);
    return {};
}

// Returns silently when there is nothing to tell: no entry, no recovery mark, no web view, or
// another page on screen. It takes the registry lock itself, so callers release theirs first.
void send_gateway_recovery(const korvi::AppHandle& app, std::string_view label) {
    auto windows = app.state<GatewayWindows>();
    nlohmann::json detail;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return;
        auto it = (*state)->windows.find(label);
        if (it == (*state)->windows.end() || !it->second.recovery) return;
        const WindowEntry& entry = it->second;
        std::optional<std::string> id;
        if (entry.gateway_id != k_primary_id) id = entry.gateway_id;
        // The notice is copied and stays in the entry, so a later load of the page can receive it
        // again. Without one the error is an empty string.
        detail = recovery_detail(id, entry.deferred_notice.value_or(std::string()));
    }
    auto webview = app.get_webview(label);
    if (!webview) return;
    auto address = webview->url();
    if (!address) return;
    auto parsed = Url::parse(*address);
    if (!parsed || !is_gateways_page_url(*parsed)) return;
    const std::string text = recovery_literal(detail);
    // The script compares the address once more when it runs, because the page may have navigated
    // after the check above. It sets the global as well as sending the event, so page code that
    // starts listening later can still read the detail.
    webview->eval("if(window===window.top && location.href===" + recovery_literal(*address) + ") {window." +
                  std::string(k_recovery_global) + "=" + text + ";window.dispatchEvent(new CustomEvent(" +
                  recovery_literal(std::string(k_recovery_event)) + ",{detail:" + text + "}));}");
}

}  // namespace zentrova_desktop::gateway_windows
