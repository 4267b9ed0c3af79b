#include "gateway_windows/main_window_preparation.hpp"

#include <span>
#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/window_opening.hpp"
#include "gateway_windows/window_pages.hpp"
#include "gateway_windows/windows_sync.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_window_gone = "This window is no longer available.";
constexpr std::string_view k_address_unread = "Could not read the current address.";
constexpr std::string_view k_reload_refused = "Could not reload Zentrova. Open Connection Settings to retry.";

void reset_bridge(const korvi::AppHandle& app) {
    if (auto services = app.try_state<GatewayWindowServices>(); services && services->reset_native_browser_bridge) {
        services->reset_native_browser_bridge(app);
    }
}

// The address goes to the main window's Gateway document when it holds one,
// else the main page itself moves there.
platform::Result<void> open_in_main_window(GatewayWindows& windows, const korvi::AppHandle& app, const Url& url) {
    auto window = app.get_window(windows::k_main_label);
    if (!window) return platform::fail(std::string(k_main_unavailable));
    auto offered = navigate_gateway_document(windows, *window, url);
    if (!offered) return std::unexpected(offered.error());
    if (*offered) return {};
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail(std::string(k_main_unavailable));
    if (auto loaded = webview->navigate(url.href()); !loaded) {
        return platform::fail("Could not open Zentrova: " + loaded.error().message);
    }
    return {};
}

// The app's own page in place of a dashboard that did not load; a failed
// load that already brought it back (with its notice) is left as it is.
platform::Result<void> fall_back_to_app_page(DesktopState& desktop, const korvi::AppHandle& app,
                                             platform::Error failure) {
    reset_bridge(app);
    bool shown = false;
    if (auto webview = app.get_webview(windows::k_main_label)) {
        if (auto text = webview->url()) {
            auto parsed = Url::parse(*text);
            shown = parsed && url_helpers::is_app_page_url(desktop, *parsed);
        }
    }
    // Whether the app page could be shown changes nothing for the answer.
    if (!shown) (void)load_gateway_page(app, desktop.app_page_url, std::nullopt, 0, std::nullopt);
    return std::unexpected(std::move(failure));
}

// "main" shows the current Primary document of `url`.
bool shows_primary_document(GatewayWindows& windows, const Url& url) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return false;
    auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
    if (it == (*state)->windows.end()) return false;
    const WindowEntry& entry = it->second;
    return !entry.pending && !entry.recovery && entry.active && entry.active->phase != DocumentPhase::Failed &&
           entry.active->base_url.href() == url.href() && shows_current_primary(entry, (*state)->primary_generation);
}

// "main" may take an ordinary page: it is idle on the Primary Gateway, or
// held only by the windows sync while it reads the store (the page wins, and
// the sync plans again once it is shown).
bool idle_for_page(GatewayWindows& windows) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return false;
    auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
    if (it == (*state)->windows.end()) return true;
    const WindowEntry& entry = it->second;
    return !entry.recovery && entry.gateway_id == k_primary_id && (!entry.pending || held_for_initial_selection(entry));
}

}  // namespace

platform::Result<PublishedPrimary> publish_primary_target(GatewayWindows& windows, const korvi::AppHandle& app,
                                                          const Url& url, std::optional<std::string> detail,
                                                          bool native) {
    PrimaryUpdate update;
    std::optional<std::string> auth_script;
    std::optional<std::string> key;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return platform::fail(std::string(k_window_changed));
        if (native) {
            if (auto client = app.try_state<gateway_ws::GatewayClient>()) {
                // Lock order: the registry, then the connection's configuration.
                // Without a control script the given detail stays.
                if (auto control = primary_control_script(*client, client->generation.load(), url.href())) {
                    detail = std::move(control->script);
                    auth_script = std::move(control->page_auth_script);
                    key = std::move(control->connection_key);
                }
            }
        }
        update = update_primary_target(**state, url, detail, native, false, std::move(key));
    }
    const bool main_free = update.main_free;
    follow_primary_update(app, std::move(update), auth_script);
    schedule_native_gateways_publish(app);
    return PublishedPrimary{std::move(detail), main_free};
}

platform::Result<MainDocument> set_main_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                         const Url& dashboard_url, std::string script,
                                                         bool from_connection) {
    auto published = publish_primary_target(windows, app, dashboard_url, std::move(script), from_connection);
    if (!published) return std::unexpected(published.error());
    return MainDocument{published->detail.value_or(std::string()), published->main_free};
}

platform::Result<Url> first_run_handover_address(const Url& dashboard_url, bool onboarding) {
    Url address = dashboard_url;
    static constexpr std::string_view onboarding_page[] = {"custodian"};
    static constexpr std::string_view model_setup_page[] = {"settings", "model-setup"};
    const std::span<const std::string_view> segments =
        onboarding ? std::span<const std::string_view>(onboarding_page) : std::span<const std::string_view>(model_setup_page);
    if (!address.append_path_segments(segments)) return platform::fail(std::string(k_invalid_dashboard_url));
    platform::url::QueryPairs pairs = address.query_pairs();
    std::erase_if(pairs, [](const platform::url::QueryPair& pair) { return pair.name == "firstRun"; });
    if (onboarding) {
        pairs.push_back({"onboarding", "1"});
    } else {
        pairs.push_back({"firstRun", "explicit"});
    }
    address.set_query_pairs(pairs);
    return address;
}

platform::Result<void> prepare_gateway_window(DesktopState& desktop, const korvi::AppHandle& app,
                                              desktop_state::NavigationState& navigation, const Url& url, bool show,
                                              bool bridge, bool force) {
    auto windows = app.state<GatewayWindows>();
    if (bridge) {
        // Published even when "main" is not free: the other windows of the
        // Primary Gateway follow it.
        auto published = publish_primary_target(*windows, app, url, std::nullopt, false);
        if (!published) return std::unexpected(published.error());
        if (!published->main_free) return {};
    } else if (!idle_for_page(*windows)) {
        return {};
    }
    const bool first_run = navigation.first_run;
    const bool onboarding = navigation.onboarding;

    platform::Result<void> shown;
    if (!bridge) {
        reset_bridge(app);
        if (auto loaded = load_gateway_page(app, url, std::nullopt, 0, std::nullopt); !loaded) {
            shown = std::unexpected(std::move(loaded.error()));
        }
    } else {
        // Without a bridge the dashboard loads without its script. A bridge
        // that already serves this dashboard leaves its page in place, but
        // only while "main" shows that very document: any other page is
        // built anew with a token of its own.
        platform::Result<std::optional<std::string>> script = std::optional<std::string>(std::string());
        if (auto services = app.try_state<GatewayWindowServices>(); services && services->enable_native_browser) {
            script = services->enable_native_browser(app, url, force || !shows_primary_document(*windows, url));
        }
        if (!script) return std::unexpected(script.error());
        Url address = url;
        if (first_run) {
            // The first dashboard after the CLI was installed opens on its
            // onboarding or model-setup page.
            auto handed_over = first_run_handover_address(url, onboarding);
            if (!handed_over) return std::unexpected(handed_over.error());
            address = std::move(*handed_over);
            navigation.first_run = false;
            navigation.onboarding = false;
        }
        if (*script) {
            // The document's base is the dashboard; its first load goes to
            // the address.
            auto loaded = load_gateway_page(app, url, std::move(**script), 0, std::string(k_primary_id));
            shown = loaded ? open_in_main_window(*windows, app, address)
                           : platform::Result<void>(std::unexpected(std::move(loaded.error())));
        } else {
            shown = open_in_main_window(*windows, app, address);
        }
    }
    if (!shown) {
        if (bridge && first_run) {
            // The hand-over is due again next time.
            navigation.first_run = true;
            navigation.onboarding = onboarding;
        }
        return fall_back_to_app_page(desktop, app, std::move(shown.error()));
    }
    // A remote Gateway's dashboard marker outlives no local dashboard.
    if (!navigation.retained) navigation.view_generation_marker.reset();
    if (show) windows::show_main_window(app);
    if (bridge) schedule_gateway_windows_sync(app);
    return {};
}

bool main_window_is_idle_primary(GatewayWindows& windows) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return false;
    auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
    if (it == (*state)->windows.end()) return true;
    return !it->second.recovery && !it->second.pending && it->second.gateway_id == k_primary_id;
}

MainReload decide_main_primary_reload(const GatewayWindowsState& state) {
    if (state.closing) return MainReload::Nothing;
    auto it = state.windows.find(std::string_view(windows::k_main_label));
    if (it != state.windows.end() &&
        (it->second.gateway_id != k_primary_id || it->second.recovery || it->second.pending)) {
        return MainReload::Nothing;
    }
    if (!state.primary_remote.value_or(false) || it == state.windows.end()) return MainReload::Caller;
    const WindowEntry& entry = it->second;
    if (entry.active && entry.active->granted_token && shows_current_primary(entry, state.primary_generation)) {
        return MainReload::Reload;
    }
    return MainReload::Caller;
}

platform::Result<bool> reload_main_primary_document(GatewayWindows& windows, const korvi::AppHandle& app) {
    MainReload decision = MainReload::Caller;
    bool has_entry = false;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return platform::fail(std::string(k_window_changed));
        decision = decide_main_primary_reload(**state);
        has_entry = (*state)->windows.contains(std::string_view(windows::k_main_label));
    }
    if (decision == MainReload::Nothing) return true;
    std::optional<Url> plain;
    if (decision == MainReload::Caller) {
        // The local dashboard is an ordinary page of "main": while the window
        // still shows its origin it is reloaded where it stands, so that it
        // never passes through a fresh page on the way.
        if (has_entry) return false;
        {
            auto slot = windows.main_load.lock_or(k_window_changed);
            if (!slot) return std::unexpected(slot.error());
            if (**slot && !(**slot)->gateway_document) {
                if (auto parsed = Url::parse((**slot)->url)) plain = std::move(*parsed);
            }
        }
        if (!plain || !is_http_url_without_credentials(*plain)) return false;
    } else if (!window_page_is_live(windows, app, windows::k_main_label)) {
        return false;
    }
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail(std::string(k_window_gone));
    auto address = webview->url();
    if (!address) return platform::fail(std::string(k_address_unread));
    if (plain) {
        auto current = Url::parse(*address);
        if (!current) return platform::fail(std::string(k_address_unread));
        if (!current->origin().same_origin(plain->origin())) return false;
    }
    if (!webview->navigate(*address)) return platform::fail(std::string(k_reload_refused));
    return true;
}

}  // namespace zentrova_desktop::gateway_windows
