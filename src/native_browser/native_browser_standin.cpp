// The Chrome setup before it lands: nothing is set up.
#include "native_browser/native_browser.hpp"

namespace zentrova_desktop::native_browser {

void schedule_chrome_setup(DesktopState&, const korvi::AppHandle&, ChromeSetupJob, bool) {}

platform::Result<void> start_chrome_setup_worker(DesktopState&, const korvi::AppHandle&, ChromeSetupJob) {
    return platform::fail("Chrome setup is unavailable in this build.");
}

}  // namespace zentrova_desktop::native_browser
