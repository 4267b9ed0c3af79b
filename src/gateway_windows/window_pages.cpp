#include "gateway_windows/window_pages.hpp"

#include <memory>
#include <utility>

#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/gateway_documents.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_blank_address = "about:blank";

// A failure, and whether the main window had already lost its page.
struct PageFailure {
    platform::Error error;
    bool emptied = false;
};
using PageResult = std::expected<korvi::WebView, PageFailure>;

PageResult failed(std::string message, bool emptied) {
    return std::unexpected(PageFailure{platform::Error(std::move(message)), emptied});
}
PageResult failed(platform::Error error, bool emptied) { return std::unexpected(PageFailure{std::move(error), emptied}); }

std::shared_ptr<GatewayWindowServices> main_services(const korvi::AppHandle& app) {
    return app.try_state<GatewayWindowServices>();
}

// The epoch the main window is in, when the navigation lock is free at once.
// Callers of a load usually hold it on this very thread, so waiting for it
// would never end; the first event of the load reads it instead.
std::optional<std::uint64_t> navigation_generation_if_free(const korvi::AppHandle& app) {
    auto desktop = app.try_state<DesktopState>();
    if (!desktop) return std::nullopt;
    auto navigation = desktop->navigation.try_lock();
    if (!navigation) return std::nullopt;
    return (*navigation)->navigation_generation;
}

void record_main_load(GatewayWindows& windows, const korvi::AppHandle& app, const Url& url, int load_kind,
                      bool gateway_document) {
    GatewayWindows::MainWindowLoad load;
    load.url = url.href();
    load.kind = load_kind;
    load.generation = navigation_generation_if_free(app);
    load.gateway_document = gateway_document;
    auto slot = windows.main_load.lock_or(k_window_changed);
    if (!slot) return;
    **slot = std::move(load);
}

// Every load event of the page goes to the registry first when the page is
// a Gateway document, then to the main window's page handling; a Gateway
// document's about:blank is the registry's alone. A notice waiting for the
// page is shown once its first page has loaded.
void install_main_page_handler(korvi::WebViewSettings& settings, const korvi::AppHandle& app, MainPageLoad page,
                               std::optional<std::string> notice) {
    auto pending_notice = std::make_shared<std::optional<std::string>>(std::move(notice));
    settings.on_page_load = [app, page = std::move(page), document = std::move(settings.on_page_load),
                             pending_notice](korvi::WebView& webview, const std::string& url,
                                             korvi::PageLoadEvent event) {
        if (document) document(webview, url, event);
        if (page.document_token && url == k_blank_address) return;
        if (auto services = main_services(app); services && services->main_page_load) {
            services->main_page_load(webview, url, event, page);
        }
        if (event == korvi::PageLoadEvent::Finished && *pending_notice) {
            publish_window_script(app, windows::k_main_label, **pending_notice);
            pending_notice->reset();
        }
    };
}

PageResult replace_main_page(const korvi::AppHandle& app, const Url& url, std::optional<std::string> script,
                             int load_kind, const std::optional<std::string>& gateway_id,
                             std::optional<std::string> notice) {
    auto window = app.get_window(windows::k_main_label);
    if (!window) return failed(std::string(k_main_unavailable), false);
    auto old = app.get_webview(windows::k_main_label);
    if (old) window_chrome::enable_system_decorations(*old);
    // The new page fills the window as the old one did; the measure only
    // shows that the window still answers before its page is given up.
    if (auto size = window->inner_size(); !size) {
        return failed("Could not measure the window: " + size.error().message, false);
    }
    auto services = main_services(app);
    if (old) {
        if (services && services->remove_browser_overlay) {
            if (auto detached = services->remove_browser_overlay(*old); !detached) {
                return failed("Could not detach the native browser surface: " + detached.error().message, false);
            }
        }
        if (auto closed = old->close(); !closed) {
            return failed("Could not replace the page: " + closed.error().message, false);
        }
    }
    // From here on the window has no page until the new one is added.
    MainPageLoad page{url.href(), load_kind, std::nullopt, std::nullopt};
    if (services && services->bridged_document_token) page.bridge_token = services->bridged_document_token(app);

    auto windows = app.state<GatewayWindows>();
    std::optional<DocumentPlan> plan;
    if (gateway_id) {
        auto opened = open_gateway_document(*windows, app, windows::k_main_label, *gateway_id, url);
        if (!opened) return failed(opened.error(), true);
        plan = std::move(*opened);
        page.document_token = plan->document_token;
    } else {
        auto desktop = app.try_state<DesktopState>();
        if (desktop && main_shows_other_gateway(*windows) && url_helpers::is_connection_settings_url(*desktop, url)) {
            release_main_document(*windows, app, windows::k_main_label);
        } else {
            forget_gateway_window(*windows, app, windows::k_main_label);
        }
    }

    std::string init = script ? std::move(*script) : window_chrome::native_desktop_init_script(std::nullopt, true);
    if (plan) {
        init += "\n";
        init += plan->script;
    }
    korvi::WebViewSettings settings;
    settings.url = plan ? about_blank_url().href() : url.href();
    settings.init_scripts = {std::move(init)};
    settings.incognito = gateway_id && *gateway_id != k_primary_id;
    settings.on_new_window = external_new_window_handler(app);
    std::optional<WindowLoadContext> load;
    if (plan) {
        apply_document_plan(settings, *plan);
        load = load_context_for(*plan, [app, page](korvi::WebView& webview) {
            if (auto ready = main_services(app); ready && ready->main_document_ready) ready->main_document_ready(webview, page);
        });
        install_load_handlers(settings, *load);
    }
    install_main_page_handler(settings, app, page, std::move(notice));
    // Recorded before the page exists, so that even its first event finds it.
    record_main_load(*windows, app, url, load_kind, plan.has_value());

    auto created = window->replace_webview(std::move(settings));
    if (!created) return failed("Could not open Zentrova: " + created.error().message, true);
    window_chrome::observe_window_history(*created);
    if (load) start_document_load(*load);
    return std::move(*created);
}

}  // namespace

const Url& about_blank_url() {
    static const Url blank = [] {
        auto parsed = Url::parse(k_blank_address);
        if (!parsed) platform::fatal("blank URL");
        return std::move(*parsed);
    }();
    return blank;
}

platform::Result<korvi::WebView> load_gateway_page(const korvi::AppHandle& app, const Url& url,
                                                   std::optional<std::string> script, int load_kind,
                                                   std::optional<std::string> gateway_id) {
    auto loaded = replace_main_page(app, url, std::move(script), load_kind, gateway_id, std::nullopt);
    if (loaded) return std::move(*loaded);
    PageFailure failure = std::move(loaded.error());
    // A window left without any page is no answer: the app's own page comes
    // back and says what went wrong. An app page that failed is not tried
    // twice.
    auto desktop = app.try_state<DesktopState>();
    if (failure.emptied && desktop && (gateway_id || !url_helpers::is_app_page_url(*desktop, url))) {
        auto restored =
            replace_main_page(app, desktop->app_page_url, std::nullopt, 0, std::nullopt, failure.error.message);
        if (!restored) platform::log::line({"Could not show the app page: ", restored.error().error.message});
    }
    return std::unexpected(std::move(failure.error));
}

platform::Result<korvi::WebView> load_gateway_page_with_bridge(const korvi::AppHandle& app, const Url& url,
                                                               std::optional<std::string> detail,
                                                               std::string gateway_id) {
    auto services = main_services(app);
    if (!services || !services->enable_native_browser) return platform::fail(std::string(k_window_unprepared));
    // A page built anew is a new document: it gets a token of its own.
    auto bridge = services->enable_native_browser(app, url, true);
    if (!bridge) return std::unexpected(bridge.error());
    if (!*bridge) return platform::fail(std::string(k_window_unprepared));
    std::string script = detail.value_or(std::string());
    script += "\n";
    script += **bridge;
    return load_gateway_page(app, url, std::move(script), 0, std::move(gateway_id));
}

platform::Result<void> detach_document_webview(const korvi::AppHandle& app, std::string_view label,
                                               std::string_view failure) {
    auto webview = app.get_webview(label);
    if (!webview) return {};
    window_chrome::enable_system_decorations(*webview);
    if (auto services = main_services(app); services && services->remove_browser_overlay) {
        if (auto detached = services->remove_browser_overlay(*webview); !detached) {
            return platform::fail("Could not detach the native browser surface: " + detached.error().message);
        }
    }
    if (!webview->close()) return platform::fail(std::string(failure));
    return {};
}

void release_main_document(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label) {
    if (auto state = windows.registry.lock_or(k_window_changed)) {
        if (label == windows::k_main_label) retire_awaited_main_document(**state);
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) {
            WindowEntry& entry = it->second;
            ++entry.generation;
            entry.pending.reset();
            entry.active.reset();
            entry.recovery.reset();
            entry.deferred_notice.reset();
        }
    }
    if (label != windows::k_main_label) return;
    if (auto services = main_services(app); services && services->reset_native_browser_bridge) {
        services->reset_native_browser_bridge(app);
    }
}

bool main_shows_other_gateway(GatewayWindows& windows) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return false;
    auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
    return it != (*state)->windows.end() && it->second.gateway_id != k_primary_id;
}

}  // namespace zentrova_desktop::gateway_windows
