// The native browser and its bridge into the dashboard, as the application
// core reaches them. Until the native browser lands, no dashboard document is
// ever bridged: the states stay empty and its page commands answer that the
// native browser is unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::native_browser {

class NativeBrowserState {};

// The Chrome setup worker that the slot of the desktop state holds.
class ChromeSetupWorker;

struct ChromeSetupJob {
    std::optional<std::string> action;             // "inspect", "install", "verify"; none asks the user
    std::optional<std::uint64_t> document_scope;   // the bridged document that asked
};

void sync_browser_surface_layout(NativeBrowserState& state, const korvi::AppHandle& app);
void schedule_chrome_setup(DesktopState& desktop, const korvi::AppHandle& app, ChromeSetupJob job, bool user_asked);
platform::Result<void> start_chrome_setup_worker(DesktopState& desktop, const korvi::AppHandle& app, ChromeSetupJob job);

platform::Result<nlohmann::json> native_browser_request(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                        const nlohmann::json& message, std::string_view token);

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::native_browser_bridge {

struct BridgedDocument {
    std::string url;
    std::string base;
    std::string token;
};

struct BridgeFields {
    std::optional<BridgedDocument> document;
    bool ready = false;
    std::uint64_t document_generation = 0;
};

class NativeBrowserBridgeState {
public:
    platform::Guarded<BridgeFields> fields{"native browser bridge"};
};

void native_browser_page_loaded(const korvi::AppHandle& app, bool started, const std::optional<std::string>& url);
bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t document_generation);

}  // namespace zentrova_desktop::native_browser_bridge
