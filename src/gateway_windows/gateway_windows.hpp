// The registry of the windows that show Gateway documents, as the rest of
// the application reaches it. Until the Gateway windows land, the registry
// holds nothing and every call answers as a registry without documents does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop {
class DesktopState;
}  // namespace zentrova_desktop
namespace zentrova_desktop::desktop_state {
struct NavigationState;
}

namespace zentrova_desktop::gateway_windows {

enum class ReviewKind { plugins, skills, templates };

struct Review {
    ReviewKind kind = ReviewKind::plugins;
    std::string package_name;
};

inline constexpr std::string_view k_window_changed =
    "This Gateway action was cancelled because the window or connection changed.";

struct DiscoveredRegistration {
    std::string name;
    std::string url;
};

class GatewayWindows {
public:
    explicit GatewayWindows(std::shared_ptr<saved_gateways::SavedGatewayStore> store) : store(std::move(store)) {}
    const std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    // Discovered Gateways by identifier, registered on the main thread.
    platform::Guarded<std::map<std::string, DiscoveredRegistration>> discovered{"Gateway windows"};

    // Window "main"'s latest load through `load_gateway_page`, kept until the
    // Gateway windows land with documents of their own. A load with a Gateway
    // id is the window's Gateway document; one without leaves it none.
    struct MainWindowLoad {
        std::string url;
        int kind = 0;
        std::optional<std::uint64_t> generation;  // the navigation epoch it was loaded in
        bool gateway_document = false;
        bool started = false;
        bool finished = false;
    };
    // The load, once, for its first Started (or Finished) event at `url`;
    // `generation_now` fills a generation that could not be read at load
    // time (the caller held the navigation lock). Nothing for other events.
    std::optional<MainWindowLoad> take_main_load_event(std::string_view url, bool started,
                                                       std::optional<std::uint64_t> generation_now);
    platform::Guarded<std::optional<MainWindowLoad>> main_load{"Gateway windows"};
};

std::shared_ptr<GatewayWindows> new_gateway_windows(std::shared_ptr<saved_gateways::SavedGatewayStore> store);

void retire_window_document(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
void forget_gateway_window(GatewayWindows& windows, const korvi::Window& window, std::string_view label);
void on_window_navigation(const korvi::Window& window, std::string_view url, bool started);
bool handle_gateway_menu_event(const korvi::AppHandle& app, std::string_view item_id);
void drain_gateway_windows(GatewayWindows& windows, const korvi::AppHandle& app);
void shutdown_gateway_windows(GatewayWindows& windows);
void request_gateway_windows_sync(const korvi::AppHandle& app);

// Main thread. Records a discovered Gateway (replacing an earlier record of
// the identifier); fails when the registry's lock is unusable.
platform::Result<void> register_discovered_gateway(GatewayWindows& windows, std::string id, std::string name,
                                                   std::string url);
// Opens, or shows and focuses, the window of a registered Gateway. Any thread.
platform::Result<void> open_gateway_window(const korvi::AppHandle& app, std::string_view id);

// Main thread. Points the main window's Gateway document at the review page.
platform::Result<void> open_review_in_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                       const Review& review);
// Dispatches "zentrova:gateway-notice" with {message: text} in the window's
// top document.
void publish_window_script(const korvi::AppHandle& app, std::string_view label, std::string_view text);

// The page commands of Gateway documents and of the Gateways manager.
platform::Result<nlohmann::json> handle_gateway_page_message(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                             const nlohmann::json& message, std::string_view token);
// Main thread, with the navigation lock held: makes the page at `url` window
// "main"'s document and loads it. "Could not prepare the window." when the
// window or its load fails.
platform::Result<void> prepare_gateway_window(DesktopState& state, const korvi::AppHandle& app,
                                              desktop_state::NavigationState& navigation,
                                              const platform::url::Url& url, bool prepare_native_browser);
// Main thread: loads `url` into window "main" as its Gateway document.
// `load_kind` is 1 for a remote dashboard, 0 otherwise.
platform::Result<void> load_gateway_page(const korvi::AppHandle& app, const platform::url::Url& url,
                                         std::optional<std::string> script, int load_kind,
                                         std::optional<std::string> gateway_id);
// Whether any saved Gateway exists, or the store's error. Blocking.
platform::Result<bool> has_saved_gateways(GatewayWindows& windows);
// Window "main" belongs to a saved Gateway other than the Primary Gateway.
bool main_window_assigned_gateway(GatewayWindows& windows);
// Offers `url` to the registry's document of the window; false when it
// holds none.
platform::Result<bool> navigate_gateway_document(GatewayWindows& windows, const korvi::Window& window,
                                                 const platform::url::Url& url);
// Main thread: the main window's Gateway notice on the connection settings
// page.
platform::Result<void> show_gateway_notice(const korvi::AppHandle& app);

// What the registry answers when it records the main window's Gateway
// document: the script to inject with it, and whether to load it now.
struct MainDocument {
    std::string script;
    bool load_now = true;
};
platform::Result<MainDocument> set_main_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                         const platform::url::Url& dashboard_url, std::string script,
                                                         bool from_connection);
void schedule_gateway_windows_sync(const korvi::AppHandle& app);

platform::Result<nlohmann::json> gateway_profile_request(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                         const nlohmann::json& message);

}  // namespace zentrova_desktop::gateway_windows

namespace zentrova_desktop::gateway_operation {
struct GatewayWindowRecord;
}

namespace zentrova_desktop::gateway_windows {

// An http or https URL with a host and neither a user name nor a password.
bool is_http_url_without_credentials(const platform::url::Url& url);
// Window "main" has no entry, or an entry without a Gateway document that
// belongs to the Primary Gateway.
bool main_window_is_idle_primary(GatewayWindows& windows);
// Whether the window's saved Gateway still matches the window's document.
bool is_current_saved_gateway(GatewayWindows& windows, const gateway_operation::GatewayWindowRecord& window);
// Opens, or shows and focuses, the Primary Gateway's own window on `url`.
platform::Result<void> open_primary_gateway_window(const korvi::AppHandle& app, const platform::url::Url& url);
// Opens, or shows and focuses, the Gateways manager window.
platform::Result<void> gateway_settings_window(const korvi::AppHandle& app);
// Reloads the Gateway document window "main" shows; false when it shows none.
platform::Result<bool> reload_main_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app);
// Whether `url` is the document the registry records for window `label`.
bool is_window_document_url(GatewayWindows& windows, std::string_view label, std::string_view url);

}  // namespace zentrova_desktop::gateway_windows
