#include "core/app_runtime.hpp"

#include <thread>

namespace zentrova_desktop::app_runtime {

void ReleaseRuntime::operator()(platform::async::Runtime* runtime) const noexcept {
    if (!runtime) return;
    if (runtime->is_worker_thread() || runtime->is_blocking_thread()) {
        std::thread([runtime] { delete runtime; }).detach();
        return;
    }
    delete runtime;
}

platform::Result<platform::async::Runtime*> app_runtime(const korvi::AppHandle& app) {
    auto holder = app.try_state<AppRuntime>();
    if (!holder || !holder->runtime) return platform::fail("The desktop run time is unavailable.");
    return holder->runtime.get();
}

}  // namespace zentrova_desktop::app_runtime
