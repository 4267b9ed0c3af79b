// The application's async run time, reached through the window shell's
// managed state from every thread.
#pragma once

#include <memory>

#include "korvi/app.hpp"
#include "platform/async/runtime.hpp"

namespace zentrova_desktop {

struct AppRuntime {
    std::unique_ptr<platform::async::Runtime> runtime;
};

// The run time, or "The desktop run time is unavailable." before start-up
// made it or after it was shut down.
platform::Result<platform::async::Runtime*> app_runtime(const korvi::AppHandle& app);

}  // namespace zentrova_desktop
