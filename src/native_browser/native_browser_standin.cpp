// The native browser before it lands: nothing is laid out or set up, and
// nothing is bridged.
#include "native_browser/native_browser.hpp"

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

}  // namespace zentrova_desktop::native_browser_bridge
