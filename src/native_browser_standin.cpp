// The native browser before it lands: nothing is bridged, laid out or set up.
#include "native_browser.hpp"

#include "desktop_state.hpp"

namespace zentrova_desktop::native_browser {

void sync_browser_surface_layout(NativeBrowserState&, const korvi::AppHandle&) {}

void schedule_chrome_setup(DesktopState&, const korvi::AppHandle&, ChromeSetupJob, bool) {}

platform::Result<void> start_chrome_setup_worker(DesktopState&, const korvi::AppHandle&, ChromeSetupJob) {
    return platform::fail("Chrome setup is unavailable in this build.");
}

platform::Result<nlohmann::json> native_browser_request(const korvi::AppHandle&, const korvi::WebView&,
                                                        const nlohmann::json&, std::string_view) {
    return platform::fail("The native browser is unavailable in this build.");
}

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::native_browser_bridge {

void native_browser_page_loaded(const korvi::AppHandle&, bool, const std::optional<std::string>&) {}

bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t document_generation) {
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!bridge) return false;
    auto fields = bridge->fields.lock_or("poisoned");
    if (!fields) return false;
    return (*fields)->document && (*fields)->ready && (*fields)->document_generation == document_generation;
}

}  // namespace zentrova_desktop::native_browser_bridge
