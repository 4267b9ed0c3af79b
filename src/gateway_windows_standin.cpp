// The registry before the Gateway windows land: no window ever holds a
// Gateway document, so there is nothing to retire, drain or refresh, and a
// page message can only come from a document the registry does not know.
#include "gateway_windows.hpp"

#include <cstdio>

namespace zentrova_desktop::gateway_windows {

std::shared_ptr<GatewayWindows> new_gateway_windows(std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    return std::make_shared<GatewayWindows>(std::move(store));
}

void retire_window_document(GatewayWindows&, const korvi::AppHandle&, std::string_view) {}
void forget_gateway_window(GatewayWindows&, const korvi::Window&, std::string_view) {}
void on_window_navigation(const korvi::Window&, std::string_view, bool) {}
bool handle_gateway_menu_event(const korvi::AppHandle&, std::string_view) { return false; }
void drain_gateway_windows(GatewayWindows&, const korvi::AppHandle&) {}
void shutdown_gateway_windows(GatewayWindows&) {}
void request_gateway_windows_sync(const korvi::AppHandle&) {}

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
        (void)open->show();
        (void)open->unminimize();
        (void)open->set_focus();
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

platform::Result<void> open_review_in_gateway_document(GatewayWindows&, const korvi::AppHandle&, const Review&) {
    return platform::fail("Connect to a Gateway in the main window, then open the Tessoria link again.");
}

void publish_window_script(const korvi::AppHandle& app, std::string_view label, std::string_view text) {
    auto webview = app.get_webview(label);
    if (!webview) return;
    // Only the top document of the app's own page may show the notice; the
    // message travels as JSON data, never as markup or code.
    const nlohmann::json detail = {{"message", std::string(text)}};
    std::string script =
        "(function(){if(window.top!==window||location.origin!=='korvi://localhost')return;"
        "window.dispatchEvent(new CustomEvent('zentrova:gateway-notice',{detail:" +
        detail.dump(-1, ' ', true) + "}));})();";
    webview->eval(std::move(script));
}

platform::Result<nlohmann::json> handle_gateway_page_message(const korvi::AppHandle&, const korvi::WebView&,
                                                             const nlohmann::json&, std::string_view) {
    return platform::fail(std::string(k_window_changed));
}

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle&, const korvi::WebView&,
                                                         const nlohmann::json&) {
    return platform::fail("Saved Gateways are unavailable in this build.");
}

}  // namespace zentrova_desktop::gateway_windows
