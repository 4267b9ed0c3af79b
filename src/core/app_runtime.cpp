#include "core/app_runtime.hpp"

#include "platform/fatal.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop::app_runtime {

void ReleaseRuntime::operator()(platform::async::Runtime* runtime) const noexcept {
    if (!runtime) return;
    if (runtime->is_worker_thread() || runtime->is_blocking_thread()) {
        // Nobody waits for the release; the process may end while it runs.
        auto thread =
            platform::spawn_thread(platform::ThreadOptions{"zentrova-runtime-release"}, [runtime] { delete runtime; });
        // Deleting it here would have it join the thread it runs on.
        if (!thread) platform::fatal("failed to spawn thread");
        thread->detach();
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
