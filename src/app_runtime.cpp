/*
 * The caller borrows the returned pointer; the holder keeps ownership, and a missing or empty
 * holder gives an error.
 */
#include "app_runtime.hpp"

namespace zentrova_desktop {

platform::Result<platform::async::Runtime*> app_runtime(const korvi::AppHandle& app) {
    auto holder = app.try_state<AppRuntime>();
    if (!holder || !holder->runtime) return platform::fail("The desktop run time is unavailable.");
    return holder->runtime.get();
}

}  // namespace zentrova_desktop
