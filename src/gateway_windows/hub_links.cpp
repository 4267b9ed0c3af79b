/*
 * Turns a package link into a review page address below the dashboard's base and moves "main"
 * there, and separately tells whether "main" can show a notice. The address is computed from the
 * active document while the registry is locked, then used for navigation after the lock is
 * released. Because the window can change in between, it is looked up again before navigating.
 */
#include "gateway_windows/hub_links.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/window_opening.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_navigation_refused = "Could not navigate the Gateway document.";

// "@" and "/" of a scoped name, so that it stays one path segment or one
// query value.
std::string escaped_name(std::string_view name) {
    std::string out;
    // "@scope/name" becomes "%40scope%2Fname". Other characters pass through unchanged, so this
    // relies on the name having been validated beforehand and is no general URL encoder.
    for (const char c : name) {
        if (c == '@') {
            out += "%40";
        } else if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

// Encodes the whole name, scope included, so its "/" cannot split the path; "abc" becomes "YWJj".
std::string plugin_code(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    return platform::crypto::base64url_encode(std::span<const std::uint8_t>(bytes, name.size()));
}

}  // namespace

// With a base path "/ui/" and fragment "#t", the skill "@a/b" gives
// "/ui/skills?tessoria=%40a%2Fb#t" on the base's origin. A query on the base is not carried over.
platform::Result<Url> hub_review_url(const HubLink& link, const Url& base) {
    std::string suffix;
    std::string query;
    switch (link.kind) {
        case HubLinkKind::Plugin: suffix = "plugins/ch_" + plugin_code(link.name); break;
        case HubLinkKind::Skill:
            suffix = "skills";
            query = "?tessoria=" + escaped_name(link.name);
            break;
        case HubLinkKind::Template: suffix = "templates/packages/" + escaped_name(link.name); break;
    }
    // Written out from the origin, not resolved against the base: a base
    // path that begins with "//" would otherwise read as another host.
    std::string text = base.origin().serialize() + trimmed_base_path(base) + "/" + suffix + query + base.hash();
    auto url = Url::parse(text);
    if (!url) return platform::fail(std::string(k_navigation_refused));
    return std::move(*url);
}

platform::Result<void> open_hub_link(GatewayWindows& windows, const korvi::AppHandle& app, const HubLink& link) {
    if (!window_page_is_live(windows, app, windows::k_main_label)) return platform::fail(std::string(k_no_hub_document));
    Url target;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state || (*state)->closing) return std::unexpected(window_changed());
        auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
        // A document that is still loading or has failed is refused too: only the Attached phase
        // counts.
        if (it == (*state)->windows.end() || !it->second.active ||
            it->second.active->phase != DocumentPhase::Attached) {
            return platform::fail(std::string(k_no_hub_document));
        }
        auto url = hub_review_url(link, it->second.active->base_url);
        if (!url) return std::unexpected(url.error());
        target = std::move(*url);
    }
    auto window = app.get_window(windows::k_main_label);
    if (!window || !app.get_webview(windows::k_main_label)) return platform::fail(std::string(k_no_hub_document));
    auto navigated = navigate_gateway_document(windows, *window, target);
    if (!navigated) return std::unexpected(navigated.error());
    return {};
}

// An active document is enough in any phase, unlike in open_hub_link. If the registry cannot be
// locked, the answer comes from the page's own address, and one that cannot be read or parsed
// means no.
bool main_window_shows_notices(GatewayWindows& windows, const korvi::AppHandle& app) {
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (state) {
            auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
            if (it != (*state)->windows.end() && it->second.active) return true;
        }
    }
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return false;
    auto text = webview->url();
    if (!text) return false;
    auto shown = Url::parse(*text);
    if (!shown) return false;
    auto desktop = app.try_state<DesktopState>();
    // Without a DesktopState only the Gateways page can still qualify.
    return is_gateways_page_url(*shown) || (desktop && url_helpers::is_app_page_url(*desktop, *shown));
}

}  // namespace zentrova_desktop::gateway_windows
