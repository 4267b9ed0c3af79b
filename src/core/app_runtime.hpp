// The application's async run time, reached through the window shell's
// managed state from every thread.
#pragma once

#include <memory>

#include "korvi/app.hpp"
#include "platform/async/runtime.hpp"

namespace zentrova_desktop::app_runtime {

// Deletes the run time where that is possible: a task of its own can hold
// the app's last reference, and a run time cannot join the thread it is
// destroyed on, so from one of its threads it is handed to another.
struct ReleaseRuntime {
    ReleaseRuntime() = default;
    ReleaseRuntime(std::default_delete<platform::async::Runtime>) {}  // takes Runtime::start's pointer
    void operator()(platform::async::Runtime* runtime) const noexcept;
};

struct AppRuntime {
    std::unique_ptr<platform::async::Runtime, ReleaseRuntime> runtime;
};

// The run time, or "The desktop run time is unavailable." before start-up
// made it or after it was shut down.
platform::Result<platform::async::Runtime*> app_runtime(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::app_runtime
