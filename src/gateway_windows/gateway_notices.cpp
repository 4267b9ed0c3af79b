/*
 * Builds the scripts that carry notices and Gateway snapshots into pages, and evaluates them in
 * the right web views. Each event script is wrapped in a guard that the page itself evaluates,
 * because the page may have changed between the registry lookup and the moment the script runs.
 * What to send is decided under the registry lock, and the web views are called after it is
 * released. A notice for a document without a token is stored in the window's entry instead of
 * being sent.
 */
#include "gateway_windows/gateway_notices.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/desktop_state.hpp"
#include "gateway_windows/gateways_menus.hpp"
#include "gateway_windows/native_gateways.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string snapshot_change_script(const nlohmann::json& snapshot) {
    return "window.dispatchEvent(new CustomEvent('zentrova:native-gateways-changed',{detail:" + compact(snapshot) +
           "}));";
}

}  // namespace

std::string gateway_notice_script(std::string_view message) {
    const nlohmann::json detail{{"message", std::string(message)}};
    return "window.dispatchEvent(new CustomEvent('zentrova:gateway-notice',{detail:" + compact(detail) + "}));";
}

// With base "/app" the script runs at "/app" and "/app/x" but not at "/apple"; an empty base
// admits every path of the origin. The arrow function is what makes the early returns legal.
std::string scope_script_to_document(const Url& base, std::string_view script) {
    const std::string origin = compact(base.origin().serialize());
    const std::string path = compact(trimmed_base_path(base));
    std::string out = "(() => { if (window !== window.top || location.origin !== ";
    out += origin;
    out += ") return; const base=";
    out += path;
    out += "; if (base && location.pathname !== base && !location.pathname.startsWith(base+'/')) return; ";
    out += script;
    out += " })();";
    return out;
}

// Query and fragment are cleared on both sides before comparing, so a page opened with "?x=1#y"
// still matches. The second allowed page is "/gateways.html" resolved against the first.
std::string scope_script_to_app_pages(const Url& app_page_url, std::string_view script) {
    Url page = app_page_url;
    (void)page.set_search("");
    (void)page.set_hash("");
    nlohmann::json allowed = nlohmann::json::array({page.href()});
    if (auto gateways = Url::parse("/gateways.html", &page)) allowed.push_back(gateways->href());
    std::string out = "if(window===window.top){const current=new URL(location.href);current.search='';current.hash='';if(";
    out += compact(allowed);
    out += ".includes(current.href)){";
    out += script;
    out += "}}";
    return out;
}

// A window without an entry, or a failed lock, falls back to the app page route, where the guard
// in the script has the final say.
void publish_window_script(const korvi::AppHandle& app, std::string_view label, std::string_view text) {
    enum class Show { Nothing, Document, AppPage };
    Show show = Show::AppPage;
    std::optional<Url> base;
    auto windows = app.state<GatewayWindows>();
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) {
            WindowEntry& entry = it->second;
            if (!entry.active) {
                // The notice is both kept and shown: show stays AppPage, so an app page open in
                // this window gets it now. A later notice overwrites the kept one.
                entry.deferred_notice = std::string(text);
            } else if (!entry.active->granted_token) {
                // The page has no token to receive it with yet: its ready
                // delivery shows the latest such notice.
                entry.deferred_notice = std::string(text);
                show = Show::Nothing;
            } else {
                base = entry.active->base_url;
                show = Show::Document;
            }
        }
    }
    if (show == Show::Nothing) return;
    auto webview = app.get_webview(label);
    if (!webview) return;
    if (show == Show::Document) {
        webview->eval(scope_script_to_document(*base, gateway_notice_script(text)));
        return;
    }
    const auto desktop = app.state<DesktopState>();
    webview->eval(scope_script_to_app_pages(desktop->app_page_url, gateway_notice_script(text)));
}

void publish_native_gateways(const korvi::AppHandle& app) {
    auto windows = app.state<GatewayWindows>();
    std::vector<std::pair<std::string, Url>> pages;
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        for (const auto& [label, entry] : (*state)->windows) {
            if (entry.active && entry.active->granted_token) pages.emplace_back(label, entry.active->base_url);
        }
    }
    // The pages were copied out under the lock, so a window may have closed since; it is passed
    // over.
    for (const auto& [label, base] : pages) {
        auto webview = app.get_webview(label);
        if (!webview) continue;
        // On the main thread: the store's last known list, never a wait for
        // the credential store.
        const auto snapshot = cached_native_gateways_snapshot(*windows, label);
        webview->eval(scope_script_to_document(base, snapshot_change_script(snapshot)));
    }
    refresh_gateway_menus(app);
}

}  // namespace zentrova_desktop::gateway_windows
