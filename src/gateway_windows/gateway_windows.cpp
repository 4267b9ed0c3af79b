// What the registry does before the Gateway windows land, and keeps doing
// then: the main window's page loads and their record, the least window of a
// discovered Gateway, and the notice a page shows.
#include "gateway_windows/gateway_windows.hpp"

#include <vector>

#include "core/desktop_state.hpp"
#include "core/windows.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

std::shared_ptr<GatewayWindows> new_gateway_windows(std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    return std::make_shared<GatewayWindows>(std::move(store));
}

platform::Result<void> register_discovered_gateway(GatewayWindows& windows, std::string id, std::string name,
                                                   std::string url) {
    auto registry = windows.discovered.lock_or(k_window_changed);
    if (!registry) return std::unexpected(registry.error());
    (**registry)[std::move(id)] = DiscoveredRegistration{std::move(name), std::move(url)};
    return {};
}

// The least window of a discovered Gateway: its dashboard in a window of its
// own, titled with its name, reused while it is open. The page holds no
// permission for any command.
platform::Result<void> open_gateway_window(const korvi::AppHandle& app, std::string_view id) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return platform::fail(std::string(k_window_changed));
    std::optional<DiscoveredRegistration> entry;
    {
        auto registry = windows->discovered.lock_or(k_window_changed);
        if (!registry) return std::unexpected(registry.error());
        auto it = (*registry)->find(std::string(id));
        if (it != (*registry)->end()) entry = it->second;
    }
    if (!entry) return platform::fail(std::string(k_window_changed));
    const std::string label = std::string(id);
    if (auto open = app.get_window(label)) {
        windows::bring_window_forward(*open);
        return {};
    }
    korvi::WindowRecord record;
    record.label = label;
    record.url = entry->url;
    record.title = entry->name;
    record.width = 1080;
    record.height = 720;
    record.center = true;
    korvi::WebViewSettings settings;
    settings.url = entry->url;
    auto created = app.create_window(std::move(record), std::move(settings));
    if (!created) return platform::fail("Could not open the Gateway window: " + created.error().message);
    return {};
}

void publish_window_script(const korvi::AppHandle& app, std::string_view label, std::string_view text) {
    auto webview = app.get_webview(label);
    if (!webview) return;
    // Only the top document of the app's own page may show the notice; the
    // message travels as JSON data, never as markup or code.
    webview->dispatch_event("zentrova:gateway-notice", {{"message", std::string(text)}},
                            std::string(korvi::app_origin));
}

// The least document handling: the page goes straight into the main web
// view. The registry proper also records the document, its token and its
// permission, and injects the dashboard's scripts.
platform::Result<void> prepare_gateway_window(DesktopState&, const korvi::AppHandle& app,
                                              desktop_state::NavigationState&, const platform::url::Url& url, bool) {
    if (!load_gateway_page(app, url, std::nullopt, 0, std::nullopt)) return platform::fail("Could not prepare the window.");
    return {};
}

namespace {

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

void record_main_load(const korvi::AppHandle& app, const platform::url::Url& url, int load_kind,
                      const std::optional<std::string>& gateway_id) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return;
    GatewayWindows::MainWindowLoad load;
    load.url = url.href();
    load.kind = load_kind;
    load.generation = navigation_generation_if_free(app);
    load.gateway_document = gateway_id.has_value();
    auto slot = windows->main_load.lock_or(k_window_changed);
    if (!slot) return;
    **slot = std::move(load);
}

}  // namespace

std::optional<GatewayWindows::MainWindowLoad> GatewayWindows::take_main_load_event(
    std::string_view url, bool started, std::optional<std::uint64_t> generation_now) {
    auto slot = main_load.lock_or(k_window_changed);
    if (!slot || !**slot) return std::nullopt;
    auto& load = ***slot;
    if (load.url != url || load.finished || (started && load.started)) return std::nullopt;
    if (!load.generation) load.generation = generation_now;
    // A Finished without a Started still counts: the document did load.
    load.started = true;
    if (!started) load.finished = true;
    return load;
}

platform::Result<void> load_gateway_page(const korvi::AppHandle& app, const platform::url::Url& url,
                                         std::optional<std::string> script, int load_kind,
                                         std::optional<std::string> gateway_id) {
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail("Main window is unavailable.");
    // Every new document starts with the system frame: the window chrome's
    // script of a page that can host the title bar takes it away again, and
    // a page without that script (a dashboard that never announces it) keeps
    // a frame to move, minimise and close the window with.
    window_chrome::enable_system_decorations(*webview);
    // The page's own scripts come after the window chrome's; a document
    // without a script of its own gets none, so a Gateway's credential never
    // outlives its dashboard.
    std::vector<std::string> scripts;
    if (auto chrome = window_chrome::native_desktop_init_script(std::nullopt, true); !chrome.empty()) {
        scripts.push_back(std::move(chrome));
    }
    if (script) scripts.push_back(std::move(*script));
    if (auto set = webview->set_init_scripts(std::move(scripts)); !set) {
        return platform::fail("Could not replace the page: " + set.error().message);
    }
    // Recorded before the navigation, so that even an immediate event of the
    // load finds it; a failed navigation leaves a record no event matches
    // only until the next load replaces it.
    record_main_load(app, url, load_kind, gateway_id);
    auto loaded = webview->navigate(url.href());
    if (!loaded) return platform::fail("Could not open Zentrova: " + loaded.error().message);
    return {};
}

platform::Result<bool> has_saved_gateways(GatewayWindows& windows) {
    if (!windows.store) return false;
    auto saved = windows.store->list_saved_gateways();
    if (!saved) return std::unexpected(saved.error());
    return !saved->empty();
}

// The least registry keeps no document of its own: the dashboard is loaded
// at once with the script it was given.
platform::Result<MainDocument> set_main_gateway_document(GatewayWindows&, const korvi::AppHandle&,
                                                         const platform::url::Url&, std::string script, bool) {
    return MainDocument{std::move(script), true};
}

// The main window's document is the Gateway dashboard it was last given
// while it still shows a page of that dashboard's origin (the dashboard
// moves between its own routes); the app's own page is no Gateway document.
platform::Result<bool> reload_main_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app) {
    std::optional<platform::url::Url> document;
    {
        auto slot = windows.main_load.lock_or(k_window_changed);
        if (!slot) return std::unexpected(slot.error());
        if (**slot) {
            if (auto parsed = platform::url::Url::parse((**slot)->url)) document = std::move(*parsed);
        }
    }
    if (!document || !is_http_url_without_credentials(*document)) return false;
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail("This window is no longer available.");
    auto text = webview->url();
    if (!text) return platform::fail("Could not read the current address.");
    auto current = platform::url::Url::parse(*text);
    if (!current) return platform::fail("Could not read the current address.");
    if (!current->origin().same_origin(document->origin())) return false;
    if (!webview->navigate(current->href()))
        return platform::fail("Could not reload Zentrova. Open Connection Settings to retry.");
    return true;
}

bool is_http_url_without_credentials(const platform::url::Url& url) {
    return (url.scheme() == "http" || url.scheme() == "https") && url.has_host() && !url.hostname().empty() &&
           url.username().empty() && url.password().empty();
}

// Until the Gateway windows land, only window "main" holds a Gateway
// document, and the Gateways manager always shows the app's own page.
bool is_window_document_url(GatewayWindows& windows, std::string_view label, std::string_view url) {
    if (label == "gateway-settings") {
        auto parsed = platform::url::Url::parse(url);
        return parsed && parsed->scheme() == "korvi" && parsed->hostname() == "localhost" &&
               parsed->pathname() == "/gateways.html";
    }
    if (label != windows::k_main_label) return false;
    auto slot = windows.main_load.lock_or(k_window_changed);
    if (!slot || !**slot) return false;
    return (**slot)->gateway_document && (**slot)->url == url;
}

}  // namespace zentrova_desktop::gateway_windows
