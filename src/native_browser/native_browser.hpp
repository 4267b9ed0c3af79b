// The native browser, as the application core reaches it. Until it lands,
// its page commands answer that the native browser is unavailable
// (native_browser_standin.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "platform/error.hpp"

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
